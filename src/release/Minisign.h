// minisign's public key and signature files, and the check of a signature with libsodium. A
// release engineer makes keys and signatures with Debian's minisign (minisign -G, minisign -Sm);
// this side only reads and verifies them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qz::release {

using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign prints it: the eight bytes as one little-endian number in upper-case
// hexadecimal digits, without leading zeros.
std::string KeyIdText(const KeyId& id);

struct MinisignPublicKey {
    KeyId Id{};
    std::array<std::uint8_t, 32> Key{};
};

// A public key file: an "untrusted comment:" line and the base64 of "Ed", the key id and the
// Ed25519 key; or that base64 line alone. Nothing, with the reason in `whyNot`, for anything else.
std::optional<MinisignPublicKey> ParsePublicKey(std::string_view text, std::string* whyNot);

struct MinisignSignature {
    // "ED": the signature is over the BLAKE2b-512 hash of the file; "Ed": over the file itself.
    bool Prehashed = false;
    KeyId Id{};
    std::array<std::uint8_t, 64> Signature{};
    std::string TrustedComment;                      // the text after "trusted comment: "
    std::array<std::uint8_t, 64> GlobalSignature{};  // over Signature and TrustedComment
};

// A signature file: untrusted comment, base64 of algorithm, key id and signature, the trusted
// comment line and the base64 of the global signature. Nothing, with the reason in `whyNot`, for
// anything else (an unknown algorithm among them).
std::optional<MinisignSignature> ParseSignature(std::string_view text, std::string* whyNot);

enum class SignatureVerdict {
    Valid,
    WrongKey,           // the signature names another key id
    BadSignature,       // the file is not what was signed
    BadTrustedComment,  // the trusted comment is not what was signed
};

// Checks `signature` of `message` with `key`; the global signature too.
SignatureVerdict VerifySignature(const MinisignSignature& signature, const MinisignPublicKey& key,
                                 std::span<const std::uint8_t> message);

// SHA-256 of bytes, in lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace qz::release
