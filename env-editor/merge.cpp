// The merge by variable: each text as units (a variable's line with the comment and blank
// lines before it), found by (name, occurrence); ours' units give the result's order.
#include "merge.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "common/envfile/env_file.hpp"

namespace editing {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

constexpr std::size_t kNone = std::size_t(-1);

enum class Take { Ours, Theirs, Conflict };

// A name of a text: its last value as written, its units (a chain through them), and what the merge
// found for it: the same name in base and on the other side (none where they lack it),
// and which side's state it takes.
struct Name {
    std::string_view value;
    std::size_t first = kNone, last = kNone, count = 0;
    const Name* inBase = nullptr;
    const Name* inOther = nullptr;
    Take take = Take::Ours;
};

struct Unit {
    std::string_view name;
    std::size_t occurrence;    // 0 for the name's first line
    std::string_view block;    // the comment and blank lines before it
    std::string_view line;     // the line (lines, for a quoted value) that sets it
    std::size_t next = kNone;  // the name's next unit
    Name* info = nullptr;
};

// The names of a text, found through an open-addressed table of their indices (a text's
// names are many and looked up a few times each).
class Names {
public:
    void reserve(std::size_t n) {
        names_.reserve(n);  // never grows past it: the addresses of the names stay
        std::size_t size = 16;
        while (size < 2 * n) size *= 2;
        slots_.assign(size, 0);
        mask_ = size - 1;
    }
    // The name's entry, made where it is not there yet (at most as many as reserved).
    Name& operator[](std::string_view name) {
        std::size_t at = hash(name) & mask_;
        for (; slots_[at] != 0; at = (at + 1) & mask_)
            if (keys_[slots_[at] - 1] == name) return names_[slots_[at] - 1];
        keys_.push_back(name);
        names_.emplace_back();
        slots_[at] = static_cast<std::uint32_t>(names_.size());
        return names_.back();
    }
    const Name* find(std::string_view name) const {
        if (slots_.empty()) return nullptr;
        for (std::size_t at = hash(name) & mask_; slots_[at] != 0; at = (at + 1) & mask_)
            if (keys_[slots_[at] - 1] == name) return &names_[slots_[at] - 1];
        return nullptr;
    }
    // Each name and its entry, in the order of their first lines.
    template <class F>
    void forEach(F f) {
        for (std::size_t i = 0; i < names_.size(); ++i) f(keys_[i], names_[i]);
    }

private:
    static std::size_t hash(std::string_view name) { return envfile::HashName(name, false); }

    std::vector<std::string_view> keys_;
    std::vector<Name> names_;
    std::vector<std::uint32_t> slots_;  // a name's index + 1; 0: empty
    std::size_t mask_ = 0;
};

// A text as units, with the lines after its last variable, and its names.
struct Side {
    std::string_view bom;  // a UTF-8 byte-order mark before the first line, or none
    std::vector<Unit> units;
    std::string_view trailing;
    Names names;

    const Name* find(std::string_view name) const { return names.find(name); }
    // The index of the name's unit of that occurrence, or kNone.
    std::size_t indexOf(const Name* n, std::size_t occurrence) const {
        if (!n || occurrence >= n->count) return kNone;
        std::size_t at = n->first;
        for (std::size_t i = 0; i < occurrence; ++i) at = units[at].next;
        return at;
    }
    std::string_view blockOf(const Name* n, std::size_t occurrence) const {
        const std::size_t at = indexOf(n, occurrence);
        return at == kNone ? std::string_view() : units[at].block;
    }
    template <class F>
    void forEachUnit(const Name* n, F f) const {
        for (std::size_t at = n ? n->first : kNone; at != kNone; at = units[at].next) f(units[at]);
    }
};

utils::Result<Side> readSide(std::string_view text, envfile::Markers markers) {
    Side side;
    auto lines = envfile::ScanEnvText(text, markers);
    if (!lines) return std::unexpected(lines.error());
    side.names.reserve(lines->size());
    std::size_t from = text.starts_with(kBom) ? kBom.size() : 0;
    side.bom = text.substr(0, from);
    side.units.reserve(lines->size());
    for (const envfile::EnvLine& l : *lines) {
        Name& n = side.names[l.name];
        const std::size_t at = side.units.size();
        side.units.push_back(
            Unit{l.name, n.count, text.substr(from, l.begin - from), text.substr(l.begin, l.end - l.begin), kNone, &n});
        if (n.count++ == 0)
            n.first = at;
        else
            side.units[n.last].next = at;
        n.last = at;
        n.value = text.substr(l.valueBegin, l.valueEnd - l.valueBegin);
        from = l.end;
    }
    side.trailing = text.substr(from);
    return side;
}

// The value of the line that sets a variable, as the grammar reads it.
utils::SecureBytes valueOfLine(std::string_view line) {
    auto vars = envfile::ParseEnvText(line, false, nullptr, envfile::Markers::AsLines);
    if (!vars || vars->empty()) return {};
    return utils::SecureBytes((*vars)[0].value.begin(), (*vars)[0].value.end());
}

// Whether a name has the same last value on two sides (none: the side lacks it). Most
// values stand as they were written: only where that differs are they read.
struct SameValue {
    const Side& a;
    const Side& b;
    bool operator()(const Name* x, const Name* y) const {
        if (!x || !y) return !x && !y;
        if (x->value == y->value) return true;
        return valueOfLine(a.units[x->last].line) == valueOfLine(b.units[y->last].line);
    }
};

class Writer {
public:
    // room: about what the result will hold (reserved, not touched: no copy as it grows)
    Writer(std::string_view lineEnd, std::size_t markerSize, std::size_t room)
        : lineEnd_(lineEnd), markerSize_(markerSize) {
        out_.reserve(room);
    }

    // A piece of a text: after a line end where what came before lacks one.
    void put(std::string_view piece) {
        if (piece.empty()) return;
        if (midLine_) append(lineEnd_);
        append(piece);
        midLine_ = piece.back() != '\n';
    }
    // Bytes that stand before every line (a byte-order mark).
    void lead(std::string_view bytes) { append(bytes); }
    void conflict(std::string_view ours, std::string_view theirs) {
        marker('<', " ours");
        put(ours);
        marker('=', "");
        put(theirs);
        marker('>', " theirs");
    }
    utils::SecureBytes take() { return std::move(out_); }

private:
    void append(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    void marker(char c, std::string_view label) {
        put(std::string(markerSize_, c) + std::string(label));
        append(lineEnd_);
        midLine_ = false;
    }

    std::string_view lineEnd_;
    std::size_t markerSize_;
    bool midLine_ = false;
    utils::SecureBytes out_;
};

// What each name takes, found once per name.
// (A name that one side left takes the other's state; the same change on both is ours.)
void decideTakes(Side& ours, Side& theirs, const Side& base) {
    const SameValue oursAndTheirs{ours, theirs}, theirsAndBase{theirs, base}, oursAndBase{ours, base};
    const auto decide = [&](const Name* o, const Name* t, const Name* b) {
        if (oursAndTheirs(o, t) || theirsAndBase(t, b)) return Take::Ours;
        if (oursAndBase(o, b)) return Take::Theirs;
        return Take::Conflict;
    };
    ours.names.forEach([&](std::string_view name, Name& n) {
        n.inBase = base.find(name);
        n.inOther = theirs.find(name);
        n.take = decide(&n, n.inOther, n.inBase);
    });
    theirs.names.forEach([&](std::string_view name, Name& n) {
        n.inBase = base.find(name);
        n.inOther = ours.find(name);
        n.take = n.inOther ? n.inOther->take : decide(nullptr, &n, n.inBase);
    });
}

// The names that ours lacks and that the merge takes from theirs (or that conflict),
// each with all of theirs' units of it, in their order, after the ours' unit that its
// first unit follows in theirs: the last unit before it that ours has too, and then past
// ours' own new names there (-1: the start).
using Insertions = std::unordered_map<std::ptrdiff_t, std::vector<const Unit*>>;
Insertions insertionsOf(const Side& ours, const Side& theirs) {
    Insertions insertions;
    std::ptrdiff_t anchor = -1;
    for (const Unit& u : theirs.units) {
        if (const std::size_t at = ours.indexOf(u.info->inOther, u.occurrence); at != kNone) {
            anchor = static_cast<std::ptrdiff_t>(at);
            continue;
        }
        if (u.occurrence > 0 || u.info->inOther || u.info->take == Take::Ours) continue;
        std::ptrdiff_t at = anchor;
        while (at + 1 < static_cast<std::ptrdiff_t>(ours.units.size()) &&
               !ours.units[static_cast<std::size_t>(at + 1)].info->inBase)
            ++at;
        insertions[at].push_back(&u);
    }
    return insertions;
}

// The merged text written, once each name knows what it takes: ours' units in their
// order, theirs' new names where they go.
class Merging {
public:
    Merging(const Side& base, const Side& ours, const Side& theirs, std::string_view lineEnd, std::size_t markerSize,
            std::size_t room)
        : base_(base),
          ours_(ours),
          theirs_(theirs),
          lineEnd_(lineEnd),
          out_(lineEnd, markerSize, room),
          insertions_(insertionsOf(ours, theirs)) {}

    Merged Write() {
        // The result's lines are ours': so is a byte-order mark.
        out_.lead(ours_.bom);
        insertAfter(-1);
        for (std::size_t i = 0; i < ours_.units.size(); ++i) {
            unit(ours_.units[i]);
            insertAfter(static_cast<std::ptrdiff_t>(i));
        }
        block(base_.trailing, ours_.trailing, theirs_.trailing, {});
        merged_.text = out_.take();
        return std::move(merged_);
    }

private:
    // One of ours' units, with the comment and blank lines before it.
    void unit(const Unit& u) {
        const Name& n = *u.info;
        const bool removedByTheirs = n.take == Take::Theirs && !n.inOther;
        const bool last = n.count == u.occurrence + 1;
        const std::string_view baseBlock = base_.blockOf(n.inBase, u.occurrence);
        if (removedByTheirs) {
            // The comment lines of a variable go with it, unless ours changed them.
            if (u.block != baseBlock) out_.put(u.block);
        } else {
            block(baseBlock, u.block, theirs_.blockOf(n.inOther, u.occurrence), u.name);
        }
        if (n.take == Take::Ours) {
            out_.put(u.line);
        } else if (n.take == Take::Theirs) {
            // A value theirs changed: their last line in place of ours' last one.
            if (!removedByTheirs) out_.put(last ? theirs_.units[n.inOther->last].line : u.line);
        } else if (last) {
            merged_.conflicts.emplace_back(u.name);
            out_.conflict(utils::AsText(linesOf(ours_, &n)), utils::AsText(linesOf(theirs_, n.inOther)));
        }
    }

    // A block of comment and blank lines, merged the same way as a value.
    // (before names the variable the block stands before; none: the block at the end.)
    void block(std::string_view b, std::string_view o, std::string_view t, std::string_view before) {
        if (o == t || t == b) return out_.put(o);
        if (o == b) return out_.put(t);
        merged_.conflicts.push_back(before.empty() ? "comment lines at the end"
                                                   : "comment lines before " + std::string(before));
        out_.conflict(o, t);
    }

    // The lines of a name on a side. (In wiping storage: the lines hold both sides' values.)
    utils::SecureBytes linesOf(const Side& side, const Name* n) const {
        utils::SecureBytes all;
        side.forEachUnit(n, [&](const Unit& u) {
            if (!all.empty() && all.back() != '\n') all.insert(all.end(), lineEnd_.begin(), lineEnd_.end());
            all.insert(all.end(), u.line.begin(), u.line.end());
        });
        return all;
    }

    // Theirs' new names that follow ours' unit at.
    void insertAfter(std::ptrdiff_t at) {
        auto it = insertions_.find(at);
        if (it == insertions_.end()) return;
        for (const Unit* first : it->second) {
            if (first->info->take == Take::Theirs) {
                theirs_.forEachUnit(first->info, [&](const Unit& t) {
                    out_.put(t.block);
                    out_.put(t.line);
                });
            } else {
                merged_.conflicts.emplace_back(first->name);
                out_.conflict("", utils::AsText(linesOf(theirs_, first->info)));
            }
        }
    }

    const Side &base_, &ours_, &theirs_;
    std::string_view lineEnd_;
    Writer out_;
    Insertions insertions_;
    Merged merged_;
};

}  // namespace

utils::Result<Merged> MergeTexts(std::string_view baseText, std::string_view oursText, std::string_view theirsText,
                                 std::size_t markerSize) {
    auto base = readSide(baseText, envfile::Markers::AsLines);
    if (!base) return std::unexpected(base.error());
    auto ours = readSide(oursText, envfile::Markers::Refused);
    if (!ours) return std::unexpected(ours.error());
    auto theirs = readSide(theirsText, envfile::Markers::Refused);
    if (!theirs) return std::unexpected(theirs.error());
    decideTakes(*ours, *theirs, *base);
    return Merging(*base, *ours, *theirs, envfile::MostUsedLineEnd(oursText), markerSize,
                   oursText.size() + theirsText.size() + 64)
        .Write();
}


}  // namespace editing
