/*
 * Turns minisign's text files into fixed-size binary values and checks Ed25519 signatures over a
 * message held in memory. Both parsers take the same path: split the text into views, drop empty
 * lines at the end, check the line layout, then decode base64 to an exact length before any byte
 * is picked out by offset. A parsed signature and a parsed key meet in the verification, which
 * compares key ids, then checks the message signature and last the global one. No state is shared
 * apart from the one-time start of libsodium.
 */
#include "Minisign.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

#include "config/HexNumber.h"

namespace qz::release {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init gives 0 on the first success, 1 when the library is already initialised and -1 on
// failure, hence the test for >= 0. The static keeps the first answer, so a failure is not
// retried.
bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The parsers return nullopt themselves, so the false goes unused there; a null `whyNot` just
// drops the reason.
bool Fail(std::string* whyNot, std::string reason) {
    if (whyNot != nullptr) *whyNot = std::move(reason);
    return false;
}

// The lines of `text`, each without its LF or CR LF. A last line without a line end counts.
std::vector<std::string_view> Lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\nb" gives "a" and "b";
    // "a\n" gives only "a", because nothing is left after the line end.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without a line end, `end` is npos and end + 1 would wrap to 0: nothing would be removed
        // and the loop would not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Standard base64 with padding, to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> Base64(std::string_view text, std::size_t size) {
    if (!SodiumReady()) return std::nullopt;
    // Up to three surplus bytes still fit here, and the length test below turns them down.
    std::vector<std::uint8_t> out(size + 3);
    std::size_t length = 0;
    // With no end pointer given, libsodium fails on characters left over after the base64, so the
    // whole line has to be valid.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != size)
        return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
    std::string text;
    char digits[3];
    // Runs from the last byte to the first because the id is little-endian: 01 02 followed by six
    // zero bytes gives "0000000000000201", then "201". An id of zeros alone gives "0", not an
    // empty text.
    for (std::size_t i = id.size(); i > 0; --i) {
        std::snprintf(digits, sizeof digits, "%02X", id[i - 1]);
        text += digits;
    }
    const auto first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

std::optional<MinisignPublicKey> ParsePublicKey(std::string_view text, std::string* whyNot) {
    std::vector<std::string_view> lines = Lines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) {
        Fail(whyNot, "not a minisign public key");
        return std::nullopt;
    }
    // 42 bytes: algorithm in 0 and 1, key id in 2 to 9, key in 10 to 41. The exact length makes
    // the offsets below valid.
    const auto bytes = Base64(lines.front(), 2 + 8 + 32);
    if (!bytes) {
        Fail(whyNot, "not a minisign public key");
        return std::nullopt;
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        Fail(whyNot, "not an Ed25519 key");
        return std::nullopt;
    }
    MinisignPublicKey key;
    std::copy(bytes->begin() + 2, bytes->begin() + 10, key.Id.begin());
    std::copy(bytes->begin() + 10, bytes->end(), key.Key.begin());
    return key;
}

std::optional<MinisignSignature> ParseSignature(std::string_view text, std::string* whyNot) {
    std::vector<std::string_view> lines = Lines(text);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // kTrusted ends in a space, so a trusted comment line without that space is refused. The
    // comment and the signatures have to stand in this order.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        Fail(whyNot, "not a minisign signature");
        return std::nullopt;
    }
    // 74 bytes here: algorithm, key id and a 64-byte signature. The global signature carries
    // neither algorithm nor id, so it is 64 bytes alone.
    const auto bytes = Base64(lines[1], 2 + 8 + 64);
    const auto global = Base64(lines[3], 64);
    if (!bytes || !global) {
        Fail(whyNot, "not a minisign signature");
        return std::nullopt;
    }
    MinisignSignature sig;
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
        sig.Prehashed = false;
    } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
        sig.Prehashed = true;
    } else {
        Fail(whyNot, "unknown signature algorithm");
        return std::nullopt;
    }
    std::copy(bytes->begin() + 2, bytes->begin() + 10, sig.Id.begin());
    std::copy(bytes->begin() + 10, bytes->end(), sig.Signature.begin());
    sig.TrustedComment = std::string(lines[2].substr(kTrusted.size()));
    std::copy(global->begin(), global->end(), sig.GlobalSignature.begin());
    return sig;
}

SignatureVerdict VerifySignature(const MinisignSignature& sig, const MinisignPublicKey& key,
                                 std::span<const std::uint8_t> message) {
    // A differing id is reported on its own, before any cryptography, so that a wrong key is not
    // mistaken for a changed file.
    if (sig.Id != key.Id) return SignatureVerdict::WrongKey;
    if (!SodiumReady()) return SignatureVerdict::BadSignature;
    int verified = -1;
    if (sig.Prehashed) {
        // crypto_generichash is BLAKE2b; its maximum of 64 bytes gives the 512-bit hash, and the
        // null key makes it unkeyed. The hash then stands in for the message.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(sig.Signature.data(), hash.data(), hash.size(),
                                               key.Key.data());
    } else {
        verified = crypto_sign_verify_detached(sig.Signature.data(), message.data(), message.size(),
                                               key.Key.data());
    }
    if (verified != 0) return SignatureVerdict::BadSignature;
    // The global signature covers the 64 signature bytes followed directly by the comment text, so
    // a 20-byte comment makes 84 bytes. This ties the comment to this one signature. Getting here
    // means the message signature held, so BadTrustedComment concerns the comment part alone.
    std::vector<std::uint8_t> global(sig.Signature.begin(), sig.Signature.end());
    global.insert(global.end(), sig.TrustedComment.begin(), sig.TrustedComment.end());
    if (crypto_sign_verify_detached(sig.GlobalSignature.data(), global.data(), global.size(),
                                    key.Key.data()) != 0)
        return SignatureVerdict::BadTrustedComment;
    return SignatureVerdict::Valid;
}

// Station checks compare this text as a string with the hash named in a job, so the case of the
// digits matters.
std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> hash{};
    SodiumReady();
    crypto_hash_sha256(hash.data(), bytes.data(), bytes.size());
    return HexBytes(hash.data(), hash.size(), true);
}

}  // namespace qz::release
