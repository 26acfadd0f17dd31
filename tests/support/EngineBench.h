// A link engine on its own: a plan, the English texts, an image in memory, and what the engine
// gave back, sorted by kind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/Language.h"
#include "protocol/LinkEngine.h"
#include "protocol/MemoryImage.h"

namespace qz::test {

// The English texts of the delivered language file.
inline LinkTexts EnglishLinkTexts() {
    const Language english(QZ_LANG_DIR, std::string(kEnglishLanguageFile));
    return {FrmMainReadLanguageInitFile(english),
            ComFrmReadLanguageInitFile(english).ExpectedIdCodeMissing};
}

// Everything an engine gave back so far.
struct EffectLog {
    // Takes the engine's new effects.
    void Take(LinkEngine& engine) {
        for (Effect& e : engine.TakeEffects()) all.push_back(std::move(e));
    }
    // The bytes written to the line, one entry per write.
    std::vector<Bytes> Writes() const {
        std::vector<Bytes> out;
        for (const Effect& e : all)
            if (e.kind == Effect::Kind::Transmit || e.kind == Effect::Kind::WriteDirect)
                out.push_back(e.bytes);
        return out;
    }
    // The log lines, joined.
    std::string LogText() const {
        std::string out;
        for (const Effect& e : all)
            if (e.kind == Effect::Kind::Log) out += e.text;
        return out;
    }
    // The end of the run, if it came.
    std::optional<Effect> EndOfRun() const {
        for (const Effect& e : all)
            if (e.kind == Effect::Kind::End) return e;
        return std::nullopt;
    }
    std::vector<Effect> all;
};

}  // namespace qz::test
