// Where a factory job's controllers get their eight identity bytes from: a counter rendered into
// the bytes by a template, or a list of identities in a file named by its SHA-256. Pure: no file,
// no database, no clock; the allocators (IdentityAllocator.h) hand the values out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz::identity {

// The eight identity bytes, in the order of the controller's identity page.
using Identity = std::array<std::uint8_t, 8>;

// 16 upper-case hexadecimal digits, byte 0 first.
std::string IdentityHex(const Identity& identity);
// 16 hexadecimal digits (either case) as the bytes; nothing for anything else.
std::optional<Identity> ParseIdentity(std::string_view text);
// What an erased identity page reads: eight bytes 0xFF.
bool IsBlankIdentity(const Identity& identity);

enum class CounterDigits { Decimal, Hexadecimal };

// A template: sixteen hexadecimal digits, written left to right from the high digit of byte 0 to
// the low digit of byte 7, some of them taken by a field:
//   0-9, A-F (a-f)       a fixed digit
//   {counter:N:bcd}      the counter in N decimal digits, one per nibble (BCD), zero-padded
//   {counter:N:hex}      the counter in N hexadecimal digits, zero-padded
//   {check}              one check byte (two digits, on a byte boundary): the byte that makes the
//                        sum of the eight bytes 0 modulo 256
// For example "CAFE00{counter:8:bcd}{check}" renders the counter 1234 as CA FE 00 00 00 12 34 F2.
struct Template {
    std::string Text;  // as written, digits in upper case
    // Fixed nibbles (-1 where a field stands), 16 of them.
    std::array<int, 16> Fixed{};
    int CounterAt = -1;  // first nibble of the counter field; -1 without one
    int CounterWidth = 0;
    CounterDigits Digits = CounterDigits::Decimal;
    int CheckAt = -1;  // byte index of the check byte; -1 without one

    // The largest counter the field holds: 10^N - 1 or 16^N - 1.
    std::uint64_t CounterMax() const;
};

// Nothing, with the reason in `whyNot`, for a text that is no template.
std::optional<Template> ParseTemplate(std::string_view text, std::string* whyNot);

// The identity of `counter`; nothing, with the reason, when it does not fit the field or the
// result is the blank identity (all 0xFF), which a controller cannot be told from an erased one.
std::optional<Identity> Render(const Template& t, std::uint64_t counter, std::string* whyNot);

// The counter an identity was rendered from by `t`; nothing when a fixed digit, a decimal digit
// or the check byte does not match.
std::optional<std::uint64_t> CounterOf(const Template& t, const Identity& identity);

enum class FailPolicy {
    Burn,   // a value written to a controller whose run then failed is spent
    Reuse,  // it goes back and is given again
};
std::string PolicyName(FailPolicy policy);
std::optional<FailPolicy> ParsePolicy(std::string_view text);

enum class SourceKind { Counter, List };

// The identity source of a job, as the job file holds it.
struct IdentitySource {
    SourceKind Kind = SourceKind::Counter;
    // Counter: the template and the values first, first + step, ... up to last.
    std::string TemplateText;
    std::uint64_t First = 0;
    std::uint64_t Last = 0;
    std::uint64_t Step = 1;
    // List: the file beside the job and its SHA-256 (64 lower-case digits).
    std::string ListFile;
    std::string ListSha256;
    FailPolicy Policy = FailPolicy::Burn;
};

// Empty when the counter source is sound; else why not (a template that does not parse or has no
// counter field, first above last, a step of 0, a last value the field cannot hold, a first value
// that renders blank).
std::string CheckCounterSource(const IdentitySource& source);

// The identities of a list file: one a line, 16 hexadecimal digits; blank lines and lines that
// begin with '#' are left out, spaces and a CR at the ends of a line too. Nothing, with the line
// and the reason, for a file with another line, a value twice, the blank identity, or no value.
std::optional<std::vector<Identity>> ParseIdentityList(std::string_view text, std::string* whyNot);

// SHA-256 of bytes, 64 lower-case digits.
std::string Sha256Hex(std::string_view bytes);

// The values a source hands out, in order, with a test of membership.
class IdentityRange {
  public:
    // A counter source; nothing, with the reason, when CheckCounterSource refuses it.
    static std::optional<IdentityRange> OfCounter(const IdentitySource& source,
                                                  std::string* whyNot);
    // A list source with the list file's text: refused when its SHA-256 is not the source's.
    static std::optional<IdentityRange> OfList(const IdentitySource& source,
                                               std::string_view listText, std::string* whyNot);

    // What names the range in a store: the template and the bounds, or the list's SHA-256.
    const std::string& Key() const { return key_; }
    const IdentitySource& Source() const { return source_; }
    SourceKind Kind() const { return source_.Kind; }
    std::uint64_t Count() const { return count_; }
    // The value of position `index` (0 to Count() - 1).
    Identity At(std::uint64_t index) const;
    // The position of `identity` in the range; nothing when it is not one of its values.
    std::optional<std::uint64_t> IndexOf(const Identity& identity) const;

  private:
    IdentitySource source_;
    std::string key_;
    std::uint64_t count_ = 0;
    Template template_;
    std::vector<Identity> list_;
    std::unordered_map<std::string, std::uint64_t> listIndex_;
};

}  // namespace qz::identity
