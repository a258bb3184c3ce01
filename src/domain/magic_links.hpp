#pragma once
// The pieces of magic-link sign-in that need no server: tokens, their digests, and the outbox
// through which an operator hands a sign-in link to its user.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvo {

// 32 bytes from the kernel's secure random source as URL-safe base64 without padding
// (43 characters). getrandom, or /dev/urandom on kernels without it; throws std::system_error
// when neither gives bytes, never falling back to anything predictable.
std::string draw_token();

// SHA-256 of the token text, as URL-safe base64 without padding (43 characters). The digest,
// never the token, is what the users table keeps.
std::string hash_token(std::string_view token);

// Whether two digests are equal, looking at every byte whatever the first difference, so the
// time taken tells nothing about how much of a guess was right. Texts of different lengths
// are unequal.
bool digests_equal(std::string_view a, std::string_view b);

// The outbox directory and its file of issued links under a data directory.
std::filesystem::path outbox_dir(const std::filesystem::path& data_dir);
std::filesystem::path magic_link_outbox(const std::filesystem::path& data_dir);

// Appends `line` and a newline to magic_link_outbox(data_dir) in one write, creating the
// directory (mode 0700) and the file (mode 0600) as needed and resetting those modes on ones
// that exist. Refuses a symbolic link in place of either. Throws std::system_error.
void append_to_outbox(const std::filesystem::path& data_dir, std::string_view line);

}  // namespace orvo
