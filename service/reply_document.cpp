#include "service/reply_document.h"

#include <cstddef>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "service/number_scan.h"
#include "service/number_text.h"

namespace kavori {
namespace {

using nlohmann::json;

// The body's bytes as the reader is given them when it holds out-of-range numbers: each such
// number reads as its sign, "0" and blanks to its length, e.g. "[1e400,-1e400]" as
// "[0    ,-0    ]". The reader then sees the same tokens in the same places, only those numbers'
// values changed, and no longer refuses the body for them. The sign stays because a number that
// ends where a "-" begins ends there however the text goes on, while it would take a digit in
// the "-"'s place: "[6-1e400]" is two values and stays so ("[6-0    ]", not "[60    ]"). A
// number never ends right before a digit, so a "0" in place of the first digit joins nothing.
// An input iterator over the body, which is not copied.
class RewrittenBytes {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    // At `at` in `body`, with `next` the first of the numbers `numbers` (in text order) that does
    // not end before `at`.
    RewrittenBytes(std::string_view body, std::size_t at,
                   const std::vector<OutOfRangeNumber>& numbers)
        : m_body(body.data()),
          m_at(at),
          m_next(numbers.data()),
          m_end(numbers.data() + numbers.size()) {
        while (m_next != m_end && m_next->offset + m_next->length <= m_at) {
            ++m_next;
        }
        loadNext();
    }

    char operator*() const { return m_at < m_zero ? m_body[m_at] : m_at == m_zero ? '0' : ' '; }
    RewrittenBytes& operator++() {
        if (++m_at == m_to) {
            ++m_next;
            loadNext();
        }
        return *this;
    }
    RewrittenBytes operator++(int) {
        RewrittenBytes before = *this;
        ++*this;
        return before;
    }
    bool operator==(const RewrittenBytes& other) const { return m_at == other.m_at; }
    bool operator!=(const RewrittenBytes& other) const { return m_at != other.m_at; }

  private:
    void loadNext() {
        constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
        if (m_next == m_end) {
            m_zero = m_to = kNone;
            return;
        }
        m_zero = m_next->offset + (m_body[m_next->offset] == '-' ? 1 : 0);
        m_to = m_next->offset + m_next->length;
    }

    const char* m_body;
    std::size_t m_at;
    const OutOfRangeNumber* m_next;
    const OutOfRangeNumber* m_end;
    std::size_t m_zero = 0;  // where m_next reads "0" (past its sign), and where it ends
    std::size_t m_to = 0;
};

// Builds the document from the reader's events, as nlohmann's own builder does, and besides:
//  - counts number events, and gives each number the scan found out of range (by its ordinal)
//    its text from the body instead of the stand-in value the reader saw;
//  - refuses to open a container deeper than kMaxReplyNesting, which stops the reader at once.
class ReplyBuilder {
  public:
    ReplyBuilder(json& root, std::string_view body, const std::vector<OutOfRangeNumber>& numbers)
        : m_root(root), m_body(body), m_next(numbers.begin()), m_end(numbers.end()) {}

    bool tooDeep() const { return m_tooDeep; }

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(json::number_integer_t value) { return addNumber(value); }
    bool number_unsigned(json::number_unsigned_t value) { return addNumber(value); }
    bool number_float(json::number_float_t value, const std::string&) { return addNumber(value); }
    bool string(std::string& value) { return add(std::move(value)); }
    bool binary(json::binary_t& value) { return add(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool key(std::string& key) {
        m_member = &(*m_open.back())[std::move(key)];
        return true;
    }
    bool end_object() {
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_array() {
        m_open.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

  private:
    // Puts `value` where the next value goes: the root, the end of the open array, or the member
    // whose key came last. Gives its place.
    template <class Value>
    json* place(Value&& value) {
        if (m_open.empty()) {
            m_root = json(std::forward<Value>(value));
            return &m_root;
        }
        json& parent = *m_open.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *m_member = json(std::forward<Value>(value));
        return m_member;
    }

    template <class Value>
    bool add(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }

    template <class Number>
    bool addNumber(Number value) {
        const std::size_t ordinal = m_numbers++;
        if (m_next != m_end && m_next->ordinal == ordinal) {
            const std::string_view text = m_body.substr(m_next->offset, m_next->length);
            ++m_next;
            return add(numberTextValue(text));
        }
        return add(value);
    }

    bool open(json::value_t type) {
        if (m_open.size() >= static_cast<std::size_t>(kMaxReplyNesting)) {
            m_tooDeep = true;
            return false;
        }
        m_open.push_back(place(json(type)));
        return true;
    }

    json& m_root;
    std::string_view m_body;
    std::vector<OutOfRangeNumber>::const_iterator m_next;  // the next kept number, by ordinal
    std::vector<OutOfRangeNumber>::const_iterator m_end;
    std::size_t m_numbers = 0;  // number events so far
    std::vector<json*> m_open;  // the open containers, outermost first
    json* m_member = nullptr;   // in the innermost open object, the member whose key came last
    bool m_tooDeep = false;
};

}  // namespace

nlohmann::json parseReplyDocument(const std::string& body) {
    const std::vector<OutOfRangeNumber> numbers = findOutOfRangeNumbers(body);
    json document;
    ReplyBuilder builder(document, body, numbers);
    const bool read = numbers.empty()
                          ? json::sax_parse(body.data(), body.data() + body.size(), &builder)
                          : json::sax_parse(RewrittenBytes(body, 0, numbers),
                                            RewrittenBytes(body, body.size(), numbers), &builder);
    if (builder.tooDeep()) {
        writeDiagnostic("Reply refused: nested deeper than " + std::to_string(kMaxReplyNesting) +
                        " levels");
        return json(json::value_t::discarded);
    }
    if (!read) {
        return json(json::value_t::discarded);
    }
    return document;
}

}  // namespace kavori
