// The grammar's one reading, line by line, over a text whose bytes may become known from
// its start on, with a sink for work beside it: what ParseEnvText and ScanEnvText use, and
// what the large-text path (common/bulk) drives as a decryption goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/envfile/env_file.hpp"
#include "common/envfile/names.hpp"

namespace envfile {

// What a reading of many variables tells as it goes, for work beside it (mapping the
// tables' pages ahead, marking the names' hashes in a filter): where its tables are once
// reserved (they do not move until Releasing), how many hashes it has made, a batch at a
// time, and at the end how many it made in all, when the sink may give back the filter
// of them all.
class ReadingSink {
public:
    static constexpr std::size_t kHashBatch = std::size_t{1} << 14;
    virtual void Reserved(std::span<unsigned char> variables, std::span<std::uint32_t> hashes) = 0;
    virtual void Hashed(std::size_t n) = 0;
    virtual void Releasing() = 0;
    virtual const NameFilter* Ended(std::size_t n) = 0;

protected:
    ~ReadingSink() = default;
};

// The one reading of the grammar, line by line, over a text whose bytes may become known
// from its start on (a text being decrypted): the variables into vars and the places of
// the lines that set them into lines (each where given). Room for expected variables is
// reserved at once (0: as they come), and sink, where given, is told of it.
class EnvReader {
public:
    EnvReader(std::string_view text, bool ignoreCase, Markers markers, EnvVars* vars, std::vector<EnvLine>* lines,
              std::size_t expected = 0, ReadingSink* sink = nullptr);
    EnvReader(const EnvReader&) = delete;
    EnvReader& operator=(const EnvReader&) = delete;
    ~EnvReader();

    // Reads the lines from where the reading stands up to upto (the offset after a line
    // end, or the text's size). A line read so reads as it does in the whole text (no line
    // that reads reaches past its line end); on the first line that fails, its error, and
    // the reading stands at that line (to read it again once more of the text is known).
    Result<void> ReadTo(std::size_t upto);
    std::size_t Position() const { return pos_; }
    // The reading is over (the whole text read): each name is made one.
    void End();

private:
    struct Line;
    static bool usualLine(std::string_view text, std::size_t pos, Line& line);
    Result<bool> otherLine(std::string_view text, std::size_t pos, std::size_t lineNo, Line& line) const;
    void add(std::string_view text, std::size_t pos, const Line& line);
    void release();

    std::string_view whole_;
    bool ignoreCase_;
    Markers markers_;
    EnvVars* vars_;
    std::vector<EnvLine>* lines_;
    std::size_t expected_;
    ReadingSink* sink_;
    Hashes hashes_;
    // Values in the decoded storage, where they stand there; made views at the end.
    std::vector<Decoded> decodedAt_;
    bool anyDecoded_ = false;
    std::size_t pos_ = 0, lineNo_ = 1;
};

// The line ends and "=" of a part of a text: it sets at most MostVariables() variables.
struct LineTally {
    std::size_t lineEnds = 0, equals = 0;
    std::size_t MostVariables() const { return std::min(lineEnds + 1, equals); }
};
LineTally TallyLines(std::string_view part);

// At least the number of variables that text sets, without reading it, for the room a
// reading reserves: counted only for a text of kCountedFrom bytes or more (0 otherwise).
inline constexpr std::size_t kCountedFrom = std::size_t{1} << 16;
std::size_t MostVariables(std::string_view text);

}  // namespace envfile
