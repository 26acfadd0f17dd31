/*
 * Turns identity sources into ranges of eight-byte values and back. For a counter source,
 * ParseTemplate lays out sixteen nibbles, Render fills them from a counter and CounterOf reverses
 * that; for a list source, ParseIdentityList supplies the values in file order. IdentityRange is
 * built by OfCounter or OfList, which validate the source first, and then maps positions to values
 * with At and values to positions with IndexOf. Refusals carry their reason out through whyNot,
 * which may be null.
 */
#include "IdentitySource.h"

#include <sodium.h>

#include <algorithm>

namespace qz::identity {

namespace {

constexpr int kNibbles = 16;
constexpr char kDigits[] = "0123456789ABCDEF";

// Gives -1 for a character that is no hexadecimal digit; ParseTemplate relies on that to tell
// fixed digits from the start of a field.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Does not check for overflow: 16 to the 16th would wrap to 0, so CounterMax answers that case
// before calling here. The largest powers it does ask for, 10^16 and 16^15, fit.
std::uint64_t PowerOf(std::uint64_t base, int exponent) {
    std::uint64_t v = 1;
    for (int i = 0; i < exponent; ++i) v *= base;
    return v;
}

// Even positions are the high half of a byte and odd ones the low half, so position 5 is the low
// nibble of byte 2. The other half is kept; value must be 0 to 15.
void SetNibble(Identity& id, int at, int value) {
    auto& byte = id[static_cast<std::size_t>(at / 2)];
    if (at % 2 == 0)
        byte = static_cast<std::uint8_t>((byte & 0x0F) | (value << 4));
    else
        byte = static_cast<std::uint8_t>((byte & 0xF0) | value);
}

int Nibble(const Identity& id, int at) {
    const auto byte = id[static_cast<std::size_t>(at / 2)];
    return at % 2 == 0 ? byte >> 4 : byte & 0x0F;
}

// Skips the check position, so the result is the same whether that byte is filled in yet or not.
// For CA FE 00 00 00 12 34 the sum is 526, which leaves 14 modulo 256, and 256 - 14 = 242 is F2.
// The outer modulo turns 256 into 0 when the sum is already a multiple of 256.
std::uint8_t CheckByte(const Identity& id, int checkAt) {
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i)
        if (i != checkAt) sum += id[static_cast<std::size_t>(i)];
    return static_cast<std::uint8_t>((256 - sum % 256) % 256);
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The CR is taken only from the end, which lets lists with CRLF line ends parse.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool Fail(std::string* whyNot, std::string why) {
    if (whyNot != nullptr) *whyNot = std::move(why);
    return false;
}

}  // namespace

std::string IdentityHex(const Identity& identity) {
    std::string text;
    for (const auto b : identity) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

std::optional<Identity> ParseIdentity(std::string_view text) {
    // The length is settled first, so the loop can index all sixteen characters and no shorter or
    // longer text passes.
    if (text.size() != 2 * 8) return std::nullopt;
    Identity id{};
    for (int i = 0; i < kNibbles; ++i) {
        const int v = HexValue(text[static_cast<std::size_t>(i)]);
        if (v < 0) return std::nullopt;
        SetNibble(id, i, v);
    }
    return id;
}

bool IsBlankIdentity(const Identity& identity) {
    return std::all_of(identity.begin(), identity.end(), [](std::uint8_t b) { return b == 0xFF; });
}

std::uint64_t Template::CounterMax() const {
    if (CounterAt < 0) return 0;
    // Sixteen hexadecimal digits fill the whole 64-bit range, whose size does not fit in 64 bits
    // itself.
    if (Digits == CounterDigits::Hexadecimal && CounterWidth == kNibbles) return UINT64_MAX;
    return PowerOf(Digits == CounterDigits::Decimal ? 10 : 16, CounterWidth) - 1;
}

std::optional<Template> ParseTemplate(std::string_view text, std::string* whyNot) {
    Template t;
    // Zero would mean a fixed digit 0, so every nibble starts as -1 and only literal digits
    // overwrite it.
    t.Fixed.fill(-1);
    // Counts the nibbles laid out so far, whereas i walks the characters of the text; a field
    // moves the two by different amounts.
    int at = 0;
    auto refuse = [&](const std::string& why) -> std::optional<Template> {
        Fail(whyNot, "the identity template \"" + std::string(text) + "\" " + why);
        return std::nullopt;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (const int v = HexValue(c); v >= 0) {
            if (at >= kNibbles) return refuse("has more than 16 digits");
            t.Fixed[static_cast<std::size_t>(at++)] = v;
            // Storing the digit in upper case gives templates that differ only in the case of
            // their fixed digits the same Text, and so the same range key.
            t.Text += kDigits[v];
            ++i;
            continue;
        }
        if (c != '{') return refuse("holds a character that is no hexadecimal digit or field");
        const std::size_t close = text.find('}', i);
        if (close == std::string_view::npos) return refuse("has a field without its '}'");
        const std::string_view field = text.substr(i + 1, close - i - 1);
        if (field == "check") {
            if (t.CheckAt >= 0) return refuse("has two check bytes");
            // CheckAt is a byte index, so the field can only start where a new byte does, at an
            // even nibble.
            if (at % 2 != 0) return refuse("has its check byte off a byte boundary");
            if (at + 2 > kNibbles) return refuse("has more than 16 digits");
            t.CheckAt = at / 2;
            at += 2;
        } else if (field.starts_with("counter:")) {
            if (t.CounterAt >= 0) return refuse("has two counter fields");
            // Skips the eight characters of "counter:", leaving the width and the kind around the
            // next colon.
            const std::string_view format = field.substr(8);
            const std::size_t colon = format.find(':');
            if (colon == std::string_view::npos) return refuse("has a counter without its digits");
            const std::string_view width = format.substr(0, colon);
            const std::string_view kind = format.substr(colon + 1);
            int n = 0;
            for (const char d : width) {
                // Testing n before each further digit stops a long width from overflowing: for
                // "999", n reaches 99 and the third digit is refused. The range test after the
                // loop catches what is left, such as 0 or 17.
                if (d < '0' || d > '9' || n > kNibbles)
                    return refuse("has a counter width 1 to 16");
                n = n * 10 + (d - '0');
            }
            if (width.empty() || n < 1 || n > kNibbles)
                return refuse("needs a counter width of 1 to 16");
            if (kind == "bcd")
                t.Digits = CounterDigits::Decimal;
            else if (kind == "hex")
                t.Digits = CounterDigits::Hexadecimal;
            else
                return refuse("needs bcd or hex as the counter's digits");
            if (at + n > kNibbles) return refuse("has more than 16 digits");
            t.CounterAt = at;
            t.CounterWidth = n;
            at += n;
        } else {
            return refuse("has an unknown field {" + std::string(field) + "}");
        }
        t.Text += text.substr(i, close - i + 1);
        i = close + 1;
    }
    // Too many digits were refused on the way, so this catches templates that end short of eight
    // bytes, the empty text among them.
    if (at != kNibbles)
        return refuse("has " + std::to_string(at) + " digits; it needs 16 (eight bytes)");
    return t;
}

std::optional<Identity> Render(const Template& t, std::uint64_t counter, std::string* whyNot) {
    Identity id{};
    for (int i = 0; i < kNibbles; ++i)
        if (t.Fixed[static_cast<std::size_t>(i)] >= 0)
            SetNibble(id, i, t.Fixed[static_cast<std::size_t>(i)]);
    // Writes the digits from the right, so unused places on the left become zeros. With the
    // counter at nibble 6, eight decimal digits wide, 1234 puts 4 at nibble 13, then 3, 2 and 1
    // before it, and 0 in nibbles 6 to 9.
    if (t.CounterAt >= 0) {
        if (counter > t.CounterMax()) {
            Fail(whyNot, "the counter " + std::to_string(counter) + " does not fit the " +
                             std::to_string(t.CounterWidth) + " digits of " + t.Text);
            return std::nullopt;
        }
        const unsigned base = t.Digits == CounterDigits::Decimal ? 10 : 16;
        std::uint64_t rest = counter;
        for (int k = t.CounterWidth - 1; k >= 0; --k) {
            SetNibble(id, t.CounterAt + k, static_cast<int>(rest % base));
            rest /= base;
        }
    }
    // Must come after the fixed digits and the counter, since the check byte is summed over both.
    if (t.CheckAt >= 0) id[static_cast<std::size_t>(t.CheckAt)] = CheckByte(id, t.CheckAt);
    if (IsBlankIdentity(id)) {
        Fail(whyNot, "the counter " + std::to_string(counter) + " renders " + t.Text +
                         " as FFFFFFFFFFFFFFFF, which reads as an erased identity page");
        return std::nullopt;
    }
    return id;
}

// The reverse of Render: a counter comes back only if fixed digits, check byte and counter digits
// all agree. A template without a counter gives nothing, even when its bytes match.
std::optional<std::uint64_t> CounterOf(const Template& t, const Identity& identity) {
    for (int i = 0; i < kNibbles; ++i) {
        const int fixed = t.Fixed[static_cast<std::size_t>(i)];
        if (fixed >= 0 && Nibble(identity, i) != fixed) return std::nullopt;
    }
    if (t.CheckAt >= 0 &&
        identity[static_cast<std::size_t>(t.CheckAt)] != CheckByte(identity, t.CheckAt))
        return std::nullopt;
    if (t.CounterAt < 0) return std::nullopt;
    const unsigned base = t.Digits == CounterDigits::Decimal ? 10 : 16;
    std::uint64_t value = 0;
    for (int k = 0; k < t.CounterWidth; ++k) {
        const int d = Nibble(identity, t.CounterAt + k);
        // A nibble of A to F cannot come from a decimal counter, so such an identity is not one of
        // the template's.
        if (static_cast<unsigned>(d) >= base) return std::nullopt;
        value = value * base + static_cast<unsigned>(d);
    }
    return value;
}

std::string PolicyName(FailPolicy policy) {
    return policy == FailPolicy::Reuse ? "reuse" : "burn";
}

std::optional<FailPolicy> ParsePolicy(std::string_view text) {
    if (text == "burn") return FailPolicy::Burn;
    if (text == "reuse") return FailPolicy::Reuse;
    return std::nullopt;
}

std::string CheckCounterSource(const IdentitySource& source) {
    std::string why;
    const auto t = ParseTemplate(source.TemplateText, &why);
    if (!t) return why;
    if (t->CounterAt < 0)
        return "the identity template \"" + source.TemplateText + "\" has no {counter:N:bcd} or " +
               "{counter:N:hex} field";
    // Has to be refused before the count below divides by it.
    if (source.Step == 0) return "the identity counter's step must be 1 or more";
    if (source.First > source.Last)
        return "the identity counter's first value " + std::to_string(source.First) +
               " is above its last " + std::to_string(source.Last);
    if (source.Last > t->CounterMax())
        return "the identity counter's last value " + std::to_string(source.Last) +
               " does not fit the " + std::to_string(t->CounterWidth) + " digits of " + t->Text +
               " (at most " + std::to_string(t->CounterMax()) + ")";
    // Only the all-F template digits can render blank, and then only for the counter's largest
    // hexadecimal value; refusing the bounds covers every value between them.
    const std::uint64_t count = (source.Last - source.First) / source.Step + 1;
    // The upper bound tried is the last value the steps reach, which may lie below Last: from 10
    // to 25 in steps of 10 the count is 2 and the values are 10 and 20.
    for (const std::uint64_t v : {source.First, source.First + (count - 1) * source.Step})
        if (!Render(*t, v, &why)) return why;
    return {};
}

std::optional<std::vector<Identity>> ParseIdentityList(std::string_view text, std::string* whyNot) {
    std::vector<Identity> values;
    // Keyed by the upper-case form, so the same identity written in another case still counts as a
    // repeat. The stored line number is the first one, for the message.
    std::unordered_map<std::string, std::size_t> seen;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted before blank and comment lines are skipped, so messages give the line as an
        // editor shows it.
        ++lineNo;
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const std::string where = "line " + std::to_string(lineNo) + " of the identity list ";
        const auto id = ParseIdentity(line);
        if (!id) {
            Fail(whyNot, where + "is not 16 hexadecimal digits: " + std::string(line));
            return std::nullopt;
        }
        if (IsBlankIdentity(*id)) {
            Fail(whyNot, where + "is FFFFFFFFFFFFFFFF, which reads as an erased identity page");
            return std::nullopt;
        }
        const auto [it, fresh] = seen.emplace(IdentityHex(*id), lineNo);
        if (!fresh) {
            Fail(whyNot,
                 where + "repeats line " + std::to_string(it->second) + ": " + IdentityHex(*id));
            return std::nullopt;
        }
        values.push_back(*id);
    }
    if (values.empty()) {
        Fail(whyNot, "the identity list holds no identity");
        return std::nullopt;
    }
    return values;
}

// The digits are lower case because OfList compares them as text with the job's hash; the same
// hash in upper case would not match.
std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string text;
    for (const unsigned char b : digest) {
        text += "0123456789abcdef"[b >> 4];
        text += "0123456789abcdef"[b & 0x0F];
    }
    return text;
}

std::optional<IdentityRange> IdentityRange::OfCounter(const IdentitySource& source,
                                                      std::string* whyNot) {
    if (const std::string why = CheckCounterSource(source); !why.empty()) {
        Fail(whyNot, why);
        return std::nullopt;
    }
    IdentityRange r;
    r.source_ = source;
    // Set here whatever the source said, because At and IndexOf choose their branch by it.
    r.source_.Kind = SourceKind::Counter;
    // CheckCounterSource has just parsed the same text, so there is a template to take.
    r.template_ = *ParseTemplate(source.TemplateText, nullptr);
    r.count_ = (source.Last - source.First) / source.Step + 1;
    r.key_ = "counter " + r.template_.Text + " " + std::to_string(source.First) + " " +
             std::to_string(source.Last) + " " + std::to_string(source.Step);
    return r;
}

std::optional<IdentityRange> IdentityRange::OfList(const IdentitySource& source,
                                                   std::string_view listText, std::string* whyNot) {
    // Hashes the text before any trimming, so even a changed comment line or line ending makes it
    // another list.
    const std::string sha = Sha256Hex(listText);
    if (sha != source.ListSha256) {
        Fail(whyNot, "the identity list " + source.ListFile + " is not the one the job names: " +
                         "SHA-256 in the job " + source.ListSha256 + ", of the file " + sha);
        return std::nullopt;
    }
    auto values = ParseIdentityList(listText, whyNot);
    if (!values) return std::nullopt;
    IdentityRange r;
    r.source_ = source;
    r.source_.Kind = SourceKind::List;
    r.list_ = std::move(*values);
    r.count_ = r.list_.size();
    // Lets IndexOf look a value up without walking the list. Positions are unique, as
    // ParseIdentityList refuses repeats.
    for (std::size_t i = 0; i < r.list_.size(); ++i)
        r.listIndex_.emplace(IdentityHex(r.list_[i]), i);
    r.key_ = "list " + sha;
    return r;
}

// The index must be below Count(). A counter range computes its value on demand: first 100, step 5
// and index 3 give counter 115.
Identity IdentityRange::At(std::uint64_t index) const {
    if (source_.Kind == SourceKind::List) return list_.at(index);
    return *Render(template_, source_.First + index * source_.Step, nullptr);
}

std::optional<std::uint64_t> IdentityRange::IndexOf(const Identity& identity) const {
    if (source_.Kind == SourceKind::List) {
        const auto it = listIndex_.find(IdentityHex(identity));
        if (it == listIndex_.end()) return std::nullopt;
        return it->second;
    }
    const auto counter = CounterOf(template_, identity);
    // Rejecting counters below First also keeps the unsigned subtraction that follows from
    // wrapping.
    if (!counter || *counter < source_.First || *counter > source_.Last) return std::nullopt;
    // A counter between the bounds may still fall between steps: with first 100 and step 5, 115 is
    // position 3 but 117 is no value of the range.
    if ((*counter - source_.First) % source_.Step != 0) return std::nullopt;
    return (*counter - source_.First) / source_.Step;
}

}  // namespace qz::identity
