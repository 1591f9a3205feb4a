"""Provider secrets from systemd's credentials directory ($CREDENTIALS_DIRECTORY), beside the
environment and the credentials file: which source wins, and what is refused."""

import signal

import pytest

from program_harness import assert_refused_on_one_line, environment, fleet_of, run_once, write_json

SECRET = "never-print-this-secret"


def start_line(start, tmp_path, providers, directory_files, file_entries, variables):
    directory = tmp_path / "credentials"
    directory.mkdir()
    for name, text in directory_files.items():
        (directory / name).write_text(text)
    args = ["run", "--fleet", write_json(tmp_path, "fleet.json", fleet_of("n1")),
            "--credentials", write_json(tmp_path, "credentials.json", file_entries)]
    for provider in providers:
        args += ["--provider", provider]
    running = start(*args, env=environment(CREDENTIALS_DIRECTORY=str(directory), **variables))
    line = running.wait_for_line(lambda l: "press Ctrl-C" in l, "stderr", "start line")
    running.send(signal.SIGTERM)
    assert running.wait_for_exit() == 0
    assert not [l for l in running.lines["stderr"] if SECRET in l]
    return line


# An empty value in a source that wins leaves the provider without credentials, whatever the
# sources after it hold: that shows which source was read.
@pytest.mark.parametrize("directory_files, file_entries, variables, expected", [
    ({"provider_aws": SECRET + "\n"}, {}, {}, "providers with credentials: aws"),
    ({"provider_aws": ""}, {"aws": SECRET}, {}, "without: aws"),
    ({"provider_aws": SECRET}, {}, {"TARNWICK_CREDENTIALS_AWS": ""}, "without: aws"),
    ({"provider_aws": "\n"}, {"aws": SECRET}, {}, "without: aws"),  # the newline is dropped
    ({"aws": SECRET, "provider_gcp": SECRET}, {}, {}, "without: aws"),  # needs the prefix
    ({}, {"aws": SECRET}, {}, "providers with credentials: aws"),
], ids=["directory", "directory over file", "environment over directory",
        "a newline alone is empty", "unprefixed file ignored", "no file: the credentials file"])
def test_which_source_gives_the_secret(start, tmp_path, directory_files, file_entries, variables,
                                       expected):
    line = start_line(start, tmp_path, ["aws"], directory_files, file_entries, variables)
    assert expected in line


def test_an_unreadable_provider_file_is_refused_naming_it(program, tmp_path):
    directory = tmp_path / "credentials"
    directory.mkdir()
    (directory / "provider_aws").mkdir()  # a directory where the secret's file belongs
    result = run_once(program, "run", "--fleet", write_json(tmp_path, "f.json", fleet_of("n1")),
                      "--provider", "aws",
                      env=environment(CREDENTIALS_DIRECTORY=str(directory)))
    assert_refused_on_one_line(result, [str(directory / "provider_aws")])
