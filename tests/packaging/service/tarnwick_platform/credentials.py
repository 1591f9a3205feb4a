"""The service's credentials module: credentials for its one provider; records each question."""

CALLS = []


def has_credentials(provider):
    CALLS.append(("has_credentials", provider))
    return provider == "service-cloud"
