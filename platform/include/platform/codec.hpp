#pragma once
// Base64, SHA-256, UUIDs and semantic versions.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform::codec {

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: canonical padding required, no white space, no stray bits in the last character.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe Base64 ("-" and "_") without padding.
std::string base64url_encode(std::string_view bytes);
// Strict: no padding, no white space, no stray bits.
std::optional<std::string> base64url_decode(std::string_view text);

using Digest = std::array<unsigned char, 32>;
Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes that arrive piece by piece (a download too large to hold in memory).
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void update(std::string_view bytes);
  // The digest of everything fed so far, as 64 lower-case hex digits; the state starts over.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
std::string hex(std::string_view bytes);

// Fills `out` from the kernel's random source; false when none can be had.
bool random_bytes(void* out, std::size_t size);

struct Uuid {
  std::array<unsigned char, 16> bytes{};
  auto operator<=>(const Uuid&) const = default;
  // Lower-case hyphenated 8-4-4-4-12.
  std::string to_string() const;
  bool is_nil() const;
};

// Any standard text form: hyphenated, 32 hex digits, braced, "urn:uuid:"; either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// A random version-4 UUID; fails only when the kernel gives no random bytes.
Result<Uuid> uuid_v4();

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::string build;               // build metadata (ignored in comparisons)
  std::string to_string() const;
};
// Semantic Versioning 2.0.0 text; a leading "v" is not accepted.
std::optional<Version> parse_version(std::string_view text);
// Precedence by the rules of Semantic Versioning (build metadata ignored).
std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }

}  // namespace platform::codec
