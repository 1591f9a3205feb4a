#include "fleet/mapped_fleet_text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "inputs/input_file.hpp"

namespace tarnwick_host {

std::optional<MappedFleetText> MappedFleetText::open(const std::string& path,
                                                     std::uint64_t max_bytes) noexcept {
  // O_NONBLOCK: a FIFO given as the fleet must not hold up this look before it is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat stamp {};
  if (::fstat(fd, &stamp) != 0 || !S_ISREG(stamp.st_mode) || stamp.st_size <= 0 ||
      static_cast<std::uint64_t>(stamp.st_size) > max_bytes) {
    ::close(fd);
    return std::nullopt;
  }
  // A read lease: while this process holds it, another that opens the file to write or truncates
  // it waits (up to the kernel's lease-break-time, 45 s by default) until the lease is given up,
  // when the descriptor is closed. So the text cannot change or shrink under the reader (a mapping
  // of a file cut short faults with SIGBUS). The lease is only granted to the file's owner, and
  // only while nobody has it open to write; without it, the usual reader copies the file. The
  // notice that someone waits goes to SIGURG, which is ignored unless a handler is installed.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A writer may have cut the file short between the look above and the lease: map only a file
  // that is still the one looked at, now that it can no longer change.
  struct stat leased {};
  if (::fstat(fd, &leased) != 0 || !same_file_stamp(stamp, leased)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(stamp.st_size);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t file_pages = (size + page - 1) / page * page;
  const std::size_t mapped = (size + simdjson::SIMDJSON_PADDING + page - 1) / page * page;
  // The whole range first, as zero pages never written; then the file over its start.
  void* base =
      ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return std::nullopt;
  }
  if (::mmap(base, file_pages, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) ==
      MAP_FAILED) {
    ::munmap(base, mapped);
    ::close(fd);
    return std::nullopt;
  }
  return MappedFleetText(fd, stamp, static_cast<char*>(base), mapped);
}

MappedFleetText::MappedFleetText(int fd, const struct stat& stamp, char* base,
                                 std::size_t mapped) noexcept
    : fd_(fd), stamp_(stamp), base_(base), mapped_(mapped) {}

MappedFleetText::MappedFleetText(MappedFleetText&& other) noexcept
    : fd_(other.fd_), stamp_(other.stamp_), base_(other.base_), mapped_(other.mapped_) {
  other.fd_ = -1;
  other.base_ = nullptr;
  other.mapped_ = 0;
}

MappedFleetText::~MappedFleetText() {
  if (base_ != nullptr) ::munmap(base_, mapped_);
  if (fd_ >= 0) ::close(fd_);
}

simdjson::padded_string_view MappedFleetText::text() const noexcept {
  const auto size = static_cast<std::size_t>(stamp_.st_size);
  return simdjson::padded_string_view(base_, size, mapped_);
}

bool MappedFleetText::unchanged() const noexcept {
  struct stat now {};
  return ::fstat(fd_, &now) == 0 && same_file_stamp(stamp_, now);
}

}  // namespace tarnwick_host
