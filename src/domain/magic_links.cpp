/*
 * Makes and digests sign-in tokens and appends lines to an owner-only outbox file. draw_token
 * encodes kernel random bytes, hash_token encodes a digest of the token's text, and digests_equal
 * compares two such digests. append_to_outbox works from the directory down: it opens the
 * directory, then the file relative to that descriptor, and writes once both have their modes.
 */
#include "domain/magic_links.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "util/base64.hpp"

namespace orvo {

namespace {

// 256 bits: at six bits a character, 42 characters carry 252 and a 43rd carries the last 4.
constexpr std::size_t kTokenBytes = 32;

// Owns one descriptor and closes it on every way out, exceptions included. Copying is disabled
// because two owners would close the same number twice. A negative value from a failed open is
// held harmlessly, so callers construct first and check afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno itself, so call it before another system call can overwrite the value.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void fill_random(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked: after 20 of 32, the next turn asks for 12 at
  // offset 20. The device fallback continues from the same count.
  while (filled < size) {
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got >= 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != ENOSYS) throw_errno("getrandom");
    // Kernels before 3.17 lack the call; the device gives the same pool.
    const Fd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (device.get() < 0) throw_errno("open /dev/urandom");
    while (filled < size) {
      const ssize_t n = ::read(device.get(), out + filled, size - filled);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        throw_errno("read /dev/urandom");
      }
    }
  }
}

}  // namespace

std::string draw_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  fill_random(bytes.data(), bytes.size());
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hash_token(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  // The buffer has room for the largest digest; only the `size` bytes that EVP_Digest reported are
  // encoded, 32 for SHA-256.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

bool digests_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length, so unequal sizes must be ruled out first or it would read
  // past the shorter text.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::filesystem::path outbox_dir(const std::filesystem::path& data_dir) {
  return data_dir / "outbox";
}

std::filesystem::path magic_link_outbox(const std::filesystem::path& data_dir) {
  return outbox_dir(data_dir) / "magic-links.jsonl";
}

void append_to_outbox(const std::filesystem::path& data_dir, std::string_view line) {
  const std::filesystem::path dir = outbox_dir(data_dir);
  // EEXIST is accepted whatever holds the name; the open below then rejects anything but a real
  // directory. Only the last level is created, so `data_dir` must already exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno("mkdir " + dir.string());
  // Modes are set on the opened descriptors, so a path swapped in between cannot be the one
  // that is opened up, and they hold whatever the umask or an earlier hand left there.
  const Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) throw_errno("open " + dir.string());
  if (::fchmod(dir_fd.get(), 0700) != 0) throw_errno("chmod " + dir.string());

  // Used in error messages only. The file is opened by name under `dir_fd`, so that name must
  // match the one in magic_link_outbox.
  const std::string path = magic_link_outbox(data_dir).string();
  // O_NONBLOCK keeps a FIFO planted there from stalling the call; regular files ignore it.
  const Fd fd(::openat(dir_fd.get(), "magic-links.jsonl",
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw_errno("open " + path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_errno("stat " + path);
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            path + " is not a regular file");
  }
  if (::fchmod(fd.get(), 0600) != 0) throw_errno("chmod " + path);

  // Whole lines through O_APPEND: a reader never sees two tokens run together.
  std::string text(line);
  // Joined to the text beforehand so that one write can carry both.
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + path);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace orvo
