// The grammar's reading driven beside other threads: the count of a large text's lines in
// halves, the tables' pages mapped ahead and the names marked behind, the reading that
// follows a decryption.
#include "common/bulk/reading.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>

#include "common/bulk/ahead.hpp"
#include "common/envfile/encrypted_text.hpp"
#include "common/envfile/env_reader.hpp"

namespace bulk {
namespace {

// At least the number of variables that text sets (envfile::MostVariables), a very large
// text counted in two halves, the second on a second thread.
std::size_t mostVariables(std::string_view text) {
    if (text.size() < (std::size_t{8} << 20)) return envfile::MostVariables(text);
    const std::string_view first = text.substr(0, text.size() / 2), second = text.substr(first.size());
    envfile::LineTally all, other;
    {
        const sys::Alongside counting([&other, second] { other = envfile::TallyLines(second); });
        all = envfile::TallyLines(counting.Started() ? first : text);
        if (!counting.Started()) return all.MostVariables();
    }  // the other half counted
    all.lineEnds += other.lineEnds;
    all.equals += other.equals;
    return all.MostVariables();
}

// The same for a text of size bytes whose first part is like the rest (at most the
// variables that size can hold).
std::size_t mostVariablesLike(std::string_view first, std::size_t size) {
    const envfile::LineTally t = envfile::TallyLines(first);
    const double like = static_cast<double>(t.MostVariables()) * static_cast<double>(size) /
                        static_cast<double>(std::max<std::size_t>(first.size(), 1));
    return std::min(static_cast<std::size_t>(like) + 1, (size + 1) / 3 + 1);
}

// A large text's reading has a second thread beside it: it maps the pages of the
// variables' table and of their hashes' ahead of the reading, then, behind it, marks each
// hash that the reading has given in a NameFilter, work that the reading would do after
// its lines otherwise. Where that thread does not start, nothing is done here.
class ReadingHelper final : public envfile::ReadingSink {
public:
    // The fewest variables worth a thread (a text of some 2 MiB).
    static constexpr std::size_t kFewest = std::size_t{1} << 16;

    // likely: the variables whose tables' pages are mapped ahead (the others' as they are
    // written).
    explicit ReadingHelper(std::size_t likely) : likely_(likely) {}
    ReadingHelper(const ReadingHelper&) = delete;
    ReadingHelper& operator=(const ReadingHelper&) = delete;
    ~ReadingHelper() { Releasing(); }

    void Reserved(std::span<unsigned char> variables, std::span<std::uint32_t> hashes) override {
        hashes_ = hashes.data();
        names_ = variables.size() / sizeof(envfile::EnvVar);
        const std::span<unsigned char> tables[] = {
            variables.first(std::min(likely_ * sizeof(envfile::EnvVar), variables.size())),
            {reinterpret_cast<unsigned char*>(hashes.data()),
             std::min(likely_, hashes.size()) * sizeof(std::uint32_t)}};
        pages_.emplace(tables, [this] { markBehind(); });
        if (!pages_->Started()) pages_.reset();
    }
    void Hashed(std::size_t n) override {
        if (pages_) given_.RaiseTo(n);
    }
    // Waits for the thread, which lets the tables go.
    void Releasing() override { finish(0); }
    const envfile::NameFilter* Ended(std::size_t n) override {
        if (!pages_) return nullptr;
        finish(n);
        return &*filter_;
    }

private:
    static constexpr std::uint64_t kEnd = ~std::uint64_t{0};

    // The reading gave n hashes in all (0: it stopped): waits for them to be marked.
    void finish(std::size_t n) {
        if (!pages_) return;
        total_ = n;
        given_.RaiseTo(kEnd);
        pages_.reset();
    }

    void markBehind() {
        filter_.emplace(names_);
        for (std::size_t done = 0;;) {
            const std::uint64_t got = given_.WaitFor(done + 1);
            const std::size_t upto = got == kEnd ? std::max(done, total_) : static_cast<std::size_t>(got);
            filter_->Mark({hashes_ + done, upto - done});
            done = upto;
            if (got == kEnd) return;
        }
    }

    std::size_t likely_;
    const std::uint32_t* hashes_ = nullptr;
    std::size_t names_ = 0;  // at most
    std::optional<envfile::NameFilter> filter_;
    sys::Progress given_;
    std::size_t total_ = 0;
    std::optional<PagesAhead> pages_;  // last: its thread ends before the rest goes
};

// A helper for a reading of expected variables, where they are worth one.
envfile::ReadingSink* helperFor(std::optional<ReadingHelper>& helper, std::size_t expected, std::size_t likely) {
    if (expected < ReadingHelper::kFewest) return nullptr;
    return &helper.emplace(likely);
}

// The smallest text whose variables are read as it is decrypted: a few steps of it.
constexpr std::size_t kFollowedFrom = 4 * utils::kDecryptionStep;

}  // namespace

Result<envfile::EnvVars> ParseEnvText(std::string_view text, bool ignoreCase) {
    const std::size_t expected = mostVariables(text);
    std::optional<ReadingHelper> helper;
    envfile::EnvVars vars;
    envfile::EnvReader reader(text, ignoreCase, envfile::Markers::Refused, &vars, nullptr, expected,
                              helperFor(helper, expected, expected));
    if (auto r = reader.ReadTo(text.size()); !r) return std::unexpected(r.error());
    reader.End();
    return vars;
}

Result<envfile::EnvVars> ParseDecryptingText(std::string_view text, bool ignoreCase, sys::Progress& decrypted) {
    // (The first bytes decide on a byte-order mark.)
    std::uint64_t there = decrypted.WaitFor(std::min<std::size_t>(text.size(), 3));
    if (there == kNotDecrypted) return utils::Fail("the text was not decrypted");
    if (there == kAllDecrypted) return ParseEnvText(text, ignoreCase);
    // Room for a quarter more variables than the first part promises (the pages of those
    // promised mapped ahead): should the text set more, the tables grow (the helper stops
    // first).
    const std::size_t likely = mostVariablesLike(text.substr(0, there), text.size());
    const std::size_t expected = std::min(likely + likely / 4, (text.size() + 1) / 3 + 1);
    std::optional<ReadingHelper> helper;
    envfile::EnvVars vars;
    envfile::EnvReader reader(text, ignoreCase, envfile::Markers::Refused, &vars, nullptr, expected,
                              helperFor(helper, expected, likely));
    // The lines before the last line end decrypted so far; a line that fails there (a
    // quoted value that goes on, say) is read again once the whole text is there.
    for (;;) {
        if (there == kNotDecrypted) return utils::Fail("the text was not decrypted");
        if (there == kAllDecrypted) {
            if (auto r = reader.ReadTo(text.size()); !r) return std::unexpected(r.error());
            break;
        }
        const std::size_t pos = reader.Position();
        const std::size_t lastEnd = text.substr(pos, there - pos).rfind('\n');
        if (lastEnd != std::string_view::npos && !reader.ReadTo(pos + lastEnd + 1)) {
            there = decrypted.WaitFor(kAllDecrypted);
            continue;
        }
        there = decrypted.WaitFor(there + 1);
    }
    reader.End();
    return vars;
}

bool FollowsDecryption(std::size_t encodedSize) { return encodedSize / 4 * 3 >= utils::kIvSize + kFollowedFrom; }

Result<envfile::EnvVars> DecryptEnvVariables(std::string_view name, utils::SecureBytes& buffer,
                                             std::optional<utils::Keys>& keys, bool ignoreCase) {
    auto format = envfile::DecodeWithKeys(name, buffer, keys);
    if (!format) return std::unexpected(format.error());
    if (auto r = envfile::CheckFormatAllowed(name, *format, *keys, envfile::TwoOnly::Obeyed); !r)
        return std::unexpected(r.error());
    if (*format == utils::FileFormat::Two) {
        // Nothing of the text is read before its tag is verified: it is decrypted whole
        // first, then read with the large text's helpers.
        auto verified = envfile::DecryptFormat2(name, buffer, *keys);
        if (!verified) return std::unexpected(verified.error());
        return ParseEnvText(*verified, ignoreCase);
    }
    const std::string_view text = utils::AsText(buffer).substr(utils::kIvSize);
    // The reading follows the decryption on a second thread (where one starts); what was
    // read of a wrong key's random bytes goes.
    sys::Progress decrypted;
    std::optional<Result<envfile::EnvVars>> read;
    std::exception_ptr thrown;
    std::optional<sys::Alongside> reader;
    reader.emplace([&] {
        try {
            read.emplace(ParseDecryptingText(text, ignoreCase, decrypted));
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    const bool follows = reader->Started();
    std::function<void(std::size_t)> told;
    if (follows) told = [&decrypted](std::size_t n) { decrypted.RaiseTo(n); };
    Result<utils::KeyUsed> key;
    try {
        key = keys->DecryptRawInPlace(buffer, name, envfile::ReadsAsEnvText, told);
    } catch (...) {
        // (No memory for a second key's copy, say): the reading is let go before its
        // thread is waited for.
        decrypted.RaiseTo(kNotDecrypted);
        throw;
    }
    decrypted.RaiseTo(key ? kAllDecrypted : kNotDecrypted);
    reader.reset();  // waits for the reading
    if (thrown) std::rethrow_exception(thrown);
    if (!key) return std::unexpected(key.error());
    if (!follows) return ParseEnvText(text, ignoreCase);
    return std::move(*read);
}

}  // namespace bulk
