// ViewTable — an open-addressing hash table keyed by views of words, for
// the fixed word lists the pre-parser consults on every word of a statement:
// a word is looked up where it lies in the text, without a copy.
#ifndef PANTU_SQL_VIEWTABLE_H
#define PANTU_SQL_VIEWTABLE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pantu::preparse {

// An open-addressing table over views of words (the keys of the node-based
// tables above, which never move), so a word of the statement is looked up
// where it lies in the text, without a copy.
template <class Info>
class ViewTable {
public:
    // Most words of a statement are not in the table: they stop at an empty
    // slot, or at a stored hash that differs, before any text is compared.
    Info find(std::wstring_view word) const noexcept {
        if (word.empty() || word.size() > m_longest) return Info{};
        const uint64_t h = hash(word);
        for (size_t i = indexOf(h);; i = (i + 1) & kMask) {
            const Slot& s = m_slots[i];
            if (s.word.empty()) return Info{};
            if (s.hash == h && same(s.word, word)) return s.info;
        }
    }

    Info& slot(std::wstring_view word) {
        if (word.size() > m_longest) m_longest = word.size();
        const uint64_t h = hash(word);
        for (size_t i = indexOf(h);; i = (i + 1) & kMask) {
            Slot& s = m_slots[i];
            if (s.word.empty()) {
                s.word = word;
                s.hash = h;
            }
            if (s.word == word) return s.info;
        }
    }

private:
    static constexpr size_t kSize = 1024;  // a power of two, well above the ~300 words
    static constexpr size_t kMask = kSize - 1;

    struct Slot {
        std::wstring_view word;
        uint64_t hash = 0;
        Info info;
    };

    // The length and three characters (first, middle, last; a word is never
    // empty): the same few steps for a word of any length. Words that share
    // them only cost a compare.
    static uint64_t hash(std::wstring_view word) noexcept {
        const size_t n = word.size();
        const auto at = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint32_t>(word[i])); };
        const uint64_t h = n ^ (at(0) << 8) ^ (at(n / 2) << 24) ^ (at(n - 1) << 40);
        return h * 0x9E3779B97F4A7C15ull;
    }
    static size_t indexOf(uint64_t hash) noexcept { return static_cast<size_t>(hash >> 54) & kMask; }
    // Words are short: a plain loop beats a call to the library's compare.
    static bool same(std::wstring_view a, std::wstring_view b) noexcept {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    std::array<Slot, kSize> m_slots{};
    size_t m_longest = 0;
};

}  // namespace pantu::preparse

#endif
