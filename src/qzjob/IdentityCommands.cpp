#include "IdentityCommands.h"

#include <iomanip>
#include <iostream>

#include "identity/IdentityStore.h"

namespace qz::release {

namespace {

std::optional<std::uint64_t> Number(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (next / 10 != v) return std::nullopt;
        v = next;
    }
    return v;
}

std::string Describe(const identity::IdentitySource& id) {
    if (id.Kind == identity::SourceKind::List)
        return "list " + id.ListFile + ", SHA-256 " + id.ListSha256;
    return "counter " + id.TemplateText + ", " + std::to_string(id.First) + " to " +
           std::to_string(id.Last) + " step " + std::to_string(id.Step);
}

}  // namespace

std::optional<identity::IdentitySource> IdentityFromOptions(const IdentityOptions& o,
                                                            std::string* usageError) {
    const bool counter = o.Template || o.First || o.Last || o.Step;
    if (!counter && !o.List) {
        if (o.Policy)
            *usageError = "--identity-policy needs --identity-template or --identity-list";
        return std::nullopt;
    }
    if (counter && o.List) {
        *usageError =
            "--identity-list and the counter options (--identity-template, "
            "--identity-first, --identity-last, --identity-step) exclude each other";
        return std::nullopt;
    }
    identity::IdentitySource id;
    if (o.Policy) {
        const auto policy = identity::ParsePolicy(*o.Policy);
        if (!policy) {
            *usageError = "--identity-policy takes burn or reuse";
            return std::nullopt;
        }
        id.Policy = *policy;
    }
    if (o.List) {
        id.Kind = identity::SourceKind::List;
        id.ListFile = *o.List;
        return id;
    }
    if (!o.Template || !o.First || !o.Last) {
        *usageError = "a counter needs --identity-template, --identity-first and --identity-last";
        return std::nullopt;
    }
    const auto first = Number(*o.First);
    const auto last = Number(*o.Last);
    const auto step = o.Step ? Number(*o.Step) : std::optional<std::uint64_t>(1);
    if (!first || !last || !step) {
        *usageError = "--identity-first, --identity-last and --identity-step take decimal numbers";
        return std::nullopt;
    }
    id.TemplateText = *o.Template;
    id.First = *first;
    id.Last = *last;
    id.Step = *step;
    return id;
}

std::string IdentityShowLines(const LoadedJob& job) {
    const JobFile& j = job.Job;
    if (!j.Identity) return "identity:         the controller's own (no identity source)\n";
    const identity::IdentitySource& id = *j.Identity;
    std::string out = "identity:         " + Describe(id) + "\n";
    std::string why;
    const auto range = LoadIdentityRange(job.Path, j, &why);
    if (range) {
        out += "identity values:  " + std::to_string(range->Count()) + ", " +
               identity::IdentityHex(range->At(0)) + " to " +
               identity::IdentityHex(range->At(range->Count() - 1)) + "\n";
    } else {
        out += "identity values:  UNUSABLE: " + why + "\n";
    }
    out += "identity policy:  " + identity::PolicyName(id.Policy) +
           (id.Policy == identity::FailPolicy::Burn
                ? " (a value written to a controller whose run failed is spent)\n"
                : " (a value written to a controller whose run failed is given again)\n");
    return out;
}

namespace {

// The job's range; nothing, with the message written, when it has none or it cannot be used.
std::optional<identity::IdentityRange> RangeOf(const LoadedJob& job) {
    std::string why;
    auto range = job.Job.Identity ? LoadIdentityRange(job.Path, job.Job, &why)
                                  : std::optional<identity::IdentityRange>();
    if (!range)
        std::cerr << "qzjob: " << (job.Job.Identity ? why : "the job has no identity source")
                  << std::endl;
    return range;
}

}  // namespace

int ReturnLeasedIdentities(const LoadedJob& job, const StoreChoice& choice) {
    const auto range = RangeOf(job);
    if (!range) return 1;
    std::string why;
    const auto returned = identity::ReturnLease(choice.Postgres, choice.Sqlite, *range, &why);
    if (!returned) {
        std::cerr << "qzjob: " << why << std::endl;
        return 1;
    }
    std::cout << "returned " << *returned << " leased values to the database" << std::endl;
    return 0;
}

int ListIdentities(const LoadedJob& job, const StoreChoice& choice) {
    const auto range = RangeOf(job);
    if (!range) return 1;
    std::string why;
    auto store = choice.Postgres.empty() ? identity::OpenSqliteIdentityStore(choice.Sqlite, &why)
                                         : identity::OpenPgIdentityStore(choice.Postgres, &why);
    if (!store) {
        std::cerr << "qzjob: " << why << std::endl;
        return 1;
    }
    std::cout << "identity         state       run                                  station  "
                 "device  job  time\n";
    int burned = 0;
    for (const identity::ValueRecord& v : store->Values(range->Key())) {
        burned += v.State == identity::ValueState::Burned;
        std::cout << v.IdentityHex << " " << std::left << std::setw(11)
                  << identity::StateName(v.State) << " " << std::setw(36) << v.By.RunId << " "
                  << v.By.Station << "  " << v.By.Device << "  " << v.By.JobName << " "
                  << v.By.JobVersion << "  " << v.UpdatedUtc << "\n";
    }
    const identity::RangeStatus s = store->Status(*range);
    std::cout << "values: " << s.Count << ", left: " << s.Left << ", burned: " << burned
              << ", next: " << (s.Next ? identity::IdentityHex(*s.Next) : std::string("none"))
              << std::endl;
    return 0;
}

}  // namespace qz::release
