/*
 * Reads a JSON text straight into a caller's object, as a schema of records and fields describes
 * it, with no document tree in between. read_into looks for lone surrogate escapes first, then
 * lets RecordBuilder take the parser's events. The builder keeps a stack with one frame for each
 * open record or list, finds the field that each value belongs to and stores it there at once. A
 * shared cursor follows the parser's reading, so errors the builder finds itself get a line and
 * column too. A handler that returns false ends the parse, and the first error recorded is the one
 * returned.
 */
#include "util/strict_json.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tw {

// Gives plain decimals for magnitudes from 1e-4 up to but not including 1e16, and an exponent form
// outside that range. The plain form keeps a decimal point, so 100 becomes "100.0".
std::string shortest_float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero is settled here because the code below needs a nonzero digit to find. -0.0 compares
    // equal to 0, so its sign has to be asked for with signbit.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // fmt's default form is the shortest text that reads back, in some layout of its own
    // ("0.001", "1e+16", "1.5e-07"): take its digits and the place of the decimal point.
    std::string text = fmt::format("{}", value);
    std::string sign;
    if (text[0] == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    size_t epos = text.find('e');
    // stoi takes the sign and the leading zeros of the exponent: "-07" gives -7 and "+16" gives
    // 16.
    int exp = epos == std::string::npos ? 0 : std::stoi(text.substr(epos + 1));
    std::string mantissa = text.substr(0, epos);
    size_t dot = mantissa.find('.');
    // The number of digits that stand before the decimal point once the exponent is applied. It
    // can be negative or larger than the count of digits: "1.5e-07" gives 1 - 7 = -6.
    int point = int(dot == std::string::npos ? mantissa.size() : dot) + exp;
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // Each leading zero dropped moves the point one place left. "0.001" has the digits "0001" and
    // point 1; without its three zeros it is "1" with point -2.
    size_t lead = digits.find_first_not_of('0');
    digits.erase(0, lead);
    point -= int(lead);
    // Trailing zeros can go without touching `point`, which is counted from the left. The plain
    // layout puts back those it needs.
    digits.erase(digits.find_last_not_of('0') + 1);
    // With one digit before the point, the exponent is one less than `point`: 1.5e-07 has point -6
    // and is written "1.5e-7".
    int exp10 = point - 1;
    double magnitude = std::fabs(value);
    if (magnitude < 1e-4 || magnitude >= 1e16) {
        std::string head = digits.substr(0, 1);
        if (digits.size() > 1) head += "." + digits.substr(1);
        return fmt::format("{}{}e{}", sign, head, exp10);
    }
    // The point lies at or left of the first digit, so -point zeros fill the gap: digits "1" with
    // point -2 give "0.001".
    if (point <= 0) return sign + "0." + std::string(size_t(-point), '0') + digits;
    // A whole number: zeros fill up to the point, so digits "1" with point 3 give "100.0".
    if (size_t(point) >= digits.size())
        return sign + digits + std::string(size_t(point) - digits.size(), '0') + ".0";
    return sign + digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
}

}  // namespace tw

namespace tw::strict_json {

std::string JsonError::message() const {
    return fmt::format("{} at line {} column {}", description, line, column);
}

std::string JsonError::diagnostic() const {
    return fmt::format("Error({}, line: {}, column: {})", quoted_text(description), line, column);
}

namespace {

// A byte iterator that publishes how far the parser has read, so that errors found by the
// record builder (not by the parser) carry a position too.
class CountingIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    // `cursor` is the address of the builder's own pointer. Copies of the iterator share it, so
    // advancing any one of them moves the same cursor.
    CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        *cursor_ = ++p_;
        return *this;
    }
    // Goes through the prefix form, so that this step is published as well.
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Position alone decides equality; this is how the parser sees that it has reached the end.
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

  private:
    const char* p_ = nullptr;
    const char** cursor_ = nullptr;
};

const char* expected_text(FieldType type) {
    switch (type) {
        case FieldType::Text:
            return "a string";
        case FieldType::Bool:
            return "a boolean";
        case FieldType::I32:
            return "a signed 32-bit integer";
        case FieldType::U32:
            return "an unsigned 32-bit integer";
        case FieldType::I64:
            return "a signed 64-bit integer";
        case FieldType::F32:
        case FieldType::F64:
            return "a number";
        case FieldType::Record:
            return "a record";
        case FieldType::RecordList:
            return "an array";
    }
    return "a value";
}

// Unlike the overload for a bare type, this one has the field at hand and can name the record it
// expects.
std::string expected_text(const FieldSpec& f) {
    if (f.type == FieldType::Record)
        return fmt::format("an object or array for {}", f.record->name);
    if (f.type == FieldType::RecordList) return fmt::format("an array of {}", f.record->name);
    return expected_text(f.type);
}

// One JSON value as the parser handed it over.
struct Value {
    // The handlers fill this struct by position, as in {Value::Unsigned, false, 0, v}, so the
    // order of the members must not change.
    enum Kind { Null, Boolean, Signed, Unsigned, Float, String, Object, Array } kind;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    // Borrowed from the parser for the length of one event, and set for a String only. store()
    // moves the text out of it.
    std::string* s = nullptr;

    std::string found() const {
        switch (kind) {
            case Null:
                return "null";
            case Boolean:
                return fmt::format("boolean `{}`", b);
            case Signed:
                return fmt::format("integer `{}`", i);
            case Unsigned:
                return fmt::format("integer `{}`", u);
            case Float:
                return fmt::format("floating point `{}`", shortest_float_text(d));
            case String:
                return fmt::format("string {}", quoted_text(*s));
            case Object:
                return "an object";
            case Array:
                return "an array";
        }
        return "a value";
    }
};

// An escape of a lone surrogate ("\ud800" without its low half), which the parser refuses
// wherever it stands: `escape` is the offset of its backslash, `string_start` that of the
// opening quote of its string.
struct LoneSurrogate {
    std::size_t escape;
    std::size_t string_start;
};

// Whether the byte at `pos` is escaped by an odd run of backslashes before it.
bool is_escaped(std::string_view text, std::size_t pos) {
    std::size_t run = 0;
    while (run < pos && text[pos - 1 - run] == '\\') ++run;
    return run % 2 == 1;
}

// The UTF-16 unit of the "\uXXXX" escape at `pos`, when it is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t pos) {
    // The length is tested first, so a `pos` at the very end of the text is allowed and reads
    // nothing. find_lone_surrogates relies on this when it looks behind the last escape.
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (char c : text.substr(pos + 2, 4)) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        // Four hex digits at most, so the unit stays within 0xFFFF: "00e9" ends as 14 * 16 + 9 =
        // 233.
        unit = unit * 16 + unsigned(digit);
    }
    return unit;
}

// UTF-16 writes a character above U+FFFF as a high unit followed directly by a low one. Either of
// them without the other is lone.
bool is_high_surrogate(unsigned u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(unsigned u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The lone surrogate escapes of `text` in order. Backslashes occur only inside strings, so an
// unescaped "\u" is an escape; the backward search for a string's quote stops at the previous
// find, which keeps the scan linear.
std::vector<LoneSurrogate> find_lone_surrogates(std::string_view text) {
    std::vector<LoneSurrogate> found;
    for (std::size_t i = text.find("\\u"); i != std::string_view::npos;
         i = text.find("\\u", i + 2)) {
        if (is_escaped(text, i)) continue;
        auto unit = escaped_unit(text, i);
        if (!unit) continue;  // the parser reports it
        if (is_high_surrogate(*unit)) {
            auto low = escaped_unit(text, i + 6);
            if (low && is_low_surrogate(*low)) {
                i += 6;
                continue;
            }
        } else if (!is_low_surrogate(*unit)) {
            // An ordinary character. A low half that gets past this test has no high half before
            // it, since whole pairs were jumped over.
            continue;
        }
        std::size_t floor = found.empty() ? 0 : found.back().escape;
        // When no quote is found after the previous find, both escapes lie in the same string and
        // share its opening quote.
        std::size_t start = found.empty() ? 0 : found.back().string_start;
        // Runs from i - 1 down to `floor` inclusive. The comparison comes before the decrement, so
        // a floor of 0 ends the loop without wrapping round. Seen from inside a string, the first
        // unescaped quote backwards is the opening one.
        for (std::size_t j = i; j-- > floor;) {
            if (text[j] == '"' && !is_escaped(text, j)) {
                start = j;
                break;
            }
        }
        found.push_back({i, start});
    }
    return found;
}

// Each event is handled in the light of the top frame, unless skip_depth_ says that it lies in a
// skipped value. A builder serves one run(), as its state is not reset.
class RecordBuilder {
  public:
    // `text` is what the parser reads; where `lones` is not empty it is `original` with U+FFFD
    // escaped in their place, so that a skipped value may hold them.
    RecordBuilder(std::string_view text, const RecordSchema& root, void* out,
                  std::string_view original = {}, std::vector<LoneSurrogate> lones = {})
        : text_(text),
          original_(original),
          lones_(std::move(lones)),
          root_(root),
          out_(out),
          cursor_(text.data()) {}

    // Returns nothing on success. Values are stored as they come, so after an error the object may
    // be partly filled.
    std::optional<JsonError> run() {
        // The parser would skip a byte-order mark; the format has none.
        if (text_.size() >= 3 && text_.substr(0, 3) == "\xEF\xBB\xBF")
            return error_at(1, "unexpected byte-order mark, expected a JSON value");
        CountingIterator first(text_.data(), &cursor_);
        CountingIterator last(text_.data() + text_.size(), &cursor_);
        try {
            if (nlohmann::json::sax_parse(first, last, this)) return std::nullopt;
        } catch (const std::exception& e) {
            // An error that a handler recorded before the exception is kept, since it came first.
            if (!error_) error_ = error_at(offset(), e.what());
        }
        if (!error_) error_ = error_at(offset(), "invalid JSON");
        return error_;
    }

    // The SAX interface.
    bool null() { return value({Value::Null}); }
    bool boolean(bool v) { return value({Value::Boolean, v}); }
    bool number_integer(std::int64_t v) { return number({Value::Signed, false, v}); }
    // The parser sends integers without a minus sign here and negative ones to number_integer, so
    // an integer field has to accept both kinds.
    bool number_unsigned(std::uint64_t v) { return number({Value::Unsigned, false, 0, v}); }
    bool number_float(double v, const std::string&) {
        return number({Value::Float, false, 0, 0, v});
    }
    bool string(std::string& v) {
        // lone_in_last_string() has to run for skipped strings too, as it moves past their
        // escapes; that is why it comes before the test for skipping.
        if (const LoneSurrogate* lone = lone_in_last_string(); lone && !skipping_value())
            return refuse(*lone, false);
        Value val{Value::String};
        val.s = &v;
        return value(val);
    }
    bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value"); }
    bool start_object(std::size_t) { return start(Value::Object); }
    bool start_array(std::size_t) { return start(Value::Array); }
    bool key(std::string& k);
    bool end_object();
    bool end_array();
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex);

  private:
    struct Frame {
        // For a list this is the schema of its elements, not of the record that owns the list.
        const RecordSchema* schema;
        void* obj;
        const FieldSpec* list = nullptr;  // set for a list of records; obj is the list's owner
        bool positional = false;          // a record given as an array of its values
        // Bit i is set once field i of the schema has had its key. The 64 bits limit a record
        // given as an object to 64 fields.
        std::uint64_t seen = 0;
        std::size_t index = 0;  // next positional field
        // Set by key() and taken by the value that follows. It points into the schema's fields,
        // which must stay unchanged during the read.
        const FieldSpec* pending = nullptr;
        bool skip_pending = false;  // the next value belongs to a key that is no field
    };

    // The cursor stands just behind the last byte read, so this is a count of bytes read, not the
    // offset of the last one.
    std::size_t offset() const { return std::size_t(cursor_ - text_.data()); }
    JsonError error_at(std::size_t pos, std::string description) const;
    bool fail(std::string description) { return fail_at(offset(), std::move(description)); }
    bool fail_at(std::size_t pos, std::string description) {
        // A later failure never replaces the first one. The false returned makes the parser stop.
        if (!error_) error_ = error_at(pos, std::move(description));
        return false;
    }

    bool number(Value v);
    bool value(const Value& v);
    bool start(Value::Kind kind);
    // The field the next value belongs to, or nullptr when it is skipped; false on an error.
    bool next_target(const Value& v, const FieldSpec** target, bool* skip);
    bool store(const FieldSpec& f, void* owner, const Value& v);
    bool store_integer(const FieldSpec& f, void* slot, const Value& v);
    bool open(const FieldSpec& f, void* owner, Value::Kind kind);
    bool push_record(const RecordSchema& schema, void* obj, bool positional);
    bool finish_record(const Frame& frame);

    // The first lone surrogate in the string just read, if any; consumes those of that string.
    const LoneSurrogate* lone_in_last_string();
    // Whether the value about to come is skipped with its key (or lies inside such a value).
    bool skipping_value() const;
    // Fails with the error the parser gives for the lone surrogate's string in `original_`.
    bool refuse(const LoneSurrogate& lone, bool in_key);
    // Fails with a parser error text at `position`.
    bool fail_parse(std::size_t position, std::string description);

    std::string_view text_;
    std::string_view original_;
    std::vector<LoneSurrogate> lones_;
    // Index of the first lone escape the parser has not passed yet. It only grows, which works
    // because the list is in text order.
    std::size_t next_lone_ = 0;
    const RecordSchema& root_;
    void* out_;
    const char* cursor_;
    std::vector<Frame> stack_;
    // How many containers are open within a skipped value, the outermost included; 0 when nothing
    // is being skipped.
    std::size_t skip_depth_ = 0;
    // Set when the root record closes. A parser error after that can only concern what follows the
    // document.
    bool root_done_ = false;
    std::optional<JsonError> error_;
};

JsonError RecordBuilder::error_at(std::size_t pos, std::string description) const {
    pos = std::min(pos, text_.size());
    std::string_view before = text_.substr(0, pos);
    std::size_t line = 1 + std::size_t(std::count(before.begin(), before.end(), '\n'));
    std::size_t nl = before.rfind('\n');
    // Counts bytes, not characters. As `pos` is a count of bytes read, the result is the 1-based
    // column of the last one: after "{\n  x" pos is 5, the line break is at 1, and the column is
    // 3.
    std::size_t column = nl == std::string_view::npos ? pos : pos - nl - 1;
    return JsonError{std::move(description), line, column};
}

bool RecordBuilder::parse_error(std::size_t position, const std::string&,
                                const nlohmann::json::exception& ex) {
    return fail_parse(position, ex.what());
}

bool RecordBuilder::fail_parse(std::size_t position, std::string description) {
    // The parser's text starts with its own position, which counts differently: keep what
    // follows it.
    if (!description.empty() && description[0] == '[')
        description.erase(0, std::min(description.size(), description.find("] ") + 2));
    if (description.rfind("parse error at line ", 0) == 0)
        description.erase(0, std::min(description.size(), description.find(": ") + 2));
    if (root_done_) description = "trailing characters after the document";
    // At the end of input the parser counts one byte more than the text has; error_at clamps.
    return fail_at(position, std::move(description));
}

const LoneSurrogate* RecordBuilder::lone_in_last_string() {
    const LoneSurrogate* first = nullptr;
    // When a string or key is handed over, its closing quote has been read, so its escapes lie
    // below offset(). Those of earlier strings have been consumed already.
    while (next_lone_ < lones_.size() && lones_[next_lone_].escape < offset()) {
        if (!first) first = &lones_[next_lone_];
        ++next_lone_;
    }
    return first;
}

bool RecordBuilder::skipping_value() const {
    if (skip_depth_ > 0) return true;
    if (stack_.empty()) return false;
    const Frame& top = stack_.back();
    // Lists and positional records have no keys, so the flag means something for keyed records
    // only. next_target() clears it, so this must be asked before the value is passed on.
    return !top.list && !top.positional && top.skip_pending;
}

bool RecordBuilder::refuse(const LoneSurrogate& lone, bool in_key) {
    // The parser stops inside the string, so reading from its quote (in an object for a key)
    // gives its own text and a position counted from there.
    struct Probe : nlohmann::json::json_sax_t {
        // The probe accepts every event, so the reading goes on until the parser reports its own
        // error.
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override { return true; }
        bool key(string_t&) override { return true; }
        bool end_object() override { return true; }
        bool start_array(std::size_t) override { return true; }
        bool end_array() override { return true; }
        bool parse_error(std::size_t pos, const std::string&,
                         const nlohmann::json::exception& ex) override {
            position = pos;
            what = ex.what();
            return false;
        }
        std::size_t position = 0;
        std::string what;
    } probe;
    const std::string prefix = in_key ? "{" : "";
    // Copies the rest of the original text, which happens once at most in a run, as the error ends
    // it.
    const std::string from_quote = prefix + std::string(original_.substr(lone.string_start));
    (void)nlohmann::json::sax_parse(from_quote, &probe);
    // The probe counts from the quote and includes the added brace. For a key whose quote is at
    // 10, a probe position of 9 means 10 + 9 - 1 = 18.
    std::size_t position = lone.string_start + probe.position - prefix.size();
    return fail_parse(position, std::move(probe.what));
}

bool RecordBuilder::number(Value v) {
    // The parser reads one byte past a number to see where it ends; a number's own last byte
    // is always a digit.
    const char* end = cursor_;
    // In `{"a":12}` the brace has been read by the time 12 arrives, so an error would point at the
    // brace; one step back makes it point at the 2. At the end of the text nothing more was read
    // and the cursor stays.
    if (end > text_.data() && !(end[-1] >= '0' && end[-1] <= '9')) --cursor_;
    bool ok = value(v);
    // Restored because the parser really has read that far, and offset() must agree with it.
    cursor_ = end;
    return ok;
}

// Needs an open frame. For a list it leaves `target` null and `skip` false: the element is a
// record of its own, which start() opens.
bool RecordBuilder::next_target(const Value& v, const FieldSpec** target, bool* skip) {
    *target = nullptr;
    *skip = false;
    Frame& top = stack_.back();
    if (top.list) {
        if (v.kind == Value::Object || v.kind == Value::Array) return true;
        return fail(fmt::format("invalid type: {}, expected an object or array for {}", v.found(),
                                top.schema->name));
    }
    if (top.positional) {
        // Tested before the index is used, so a surplus value is refused rather than looked up
        // past the last field.
        if (top.index >= top.schema->fields.size())
            return fail(fmt::format("invalid length: more than {} values, expected {} for {}",
                                    top.schema->fields.size(), top.schema->fields.size(),
                                    top.schema->name));
        *target = &top.schema->fields[top.index++];
        return true;
    }
    if (top.skip_pending) {
        // The flag covers a single value; the next key decides anew.
        top.skip_pending = false;
        *skip = true;
        return true;
    }
    *target = top.pending;
    top.pending = nullptr;
    return true;
}

bool RecordBuilder::value(const Value& v) {
    if (skip_depth_ > 0) return true;
    if (stack_.empty())
        return fail(fmt::format("invalid type: {}, expected an object or array for {}", v.found(),
                                root_.name));
    const FieldSpec* target;
    bool skip;
    if (!next_target(v, &target, &skip)) return false;
    if (skip) return true;
    // `target` is not null here: a list frame has refused the plain value already, and the other
    // frames name a field.
    return store(*target, stack_.back().obj, v);
}

bool RecordBuilder::start(Value::Kind kind) {
    if (skip_depth_ > 0) {
        ++skip_depth_;
        return true;
    }
    if (stack_.empty()) return push_record(root_, out_, kind == Value::Array);
    Value v{kind};
    const FieldSpec* target;
    bool skip;
    if (!next_target(v, &target, &skip)) return false;
    if (skip) {
        // Counts the container just opened. For an unknown key with the value [[1],2] the depth
        // goes 1, 2, 1, 0, and the value after it is read normally again.
        skip_depth_ = 1;
        return true;
    }
    Frame& top = stack_.back();
    // Asks the list field for a place for each element in turn. `top` refers into stack_, so it
    // must not be used once push_record has grown the stack.
    if (top.list) return push_record(*top.schema, top.list->place(top.obj), kind == Value::Array);
    return open(*target, top.obj, kind);
}

bool RecordBuilder::open(const FieldSpec& f, void* owner, Value::Kind kind) {
    if (f.type == FieldType::Record)
        return push_record(*f.record, f.place(owner), kind == Value::Array);
    if (f.type == FieldType::RecordList && kind == Value::Array) {
        // The frame keeps the list's owner, because the place of each element is worked out only
        // when that element starts.
        Frame frame{f.record, owner};
        frame.list = &f;
        stack_.push_back(frame);
        return true;
    }
    return fail(
        fmt::format("invalid type: {}, expected {}", Value{kind}.found(), expected_text(f)));
}

bool RecordBuilder::push_record(const RecordSchema& schema, void* obj, bool positional) {
    Frame frame{&schema, obj};
    frame.positional = positional;
    stack_.push_back(frame);
    return true;
}

bool RecordBuilder::key(std::string& k) {
    // Done before the test for skipping, so that escapes in skipped keys are consumed and not
    // blamed on a later string.
    const LoneSurrogate* lone = lone_in_last_string();
    if (skip_depth_ > 0) return true;
    if (lone) return refuse(*lone, true);
    Frame& top = stack_.back();
    const auto& fields = top.schema->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != k) continue;
        // Only known fields are checked for repeats; an unknown key may come any number of times
        // and is skipped each time.
        if (top.seen & (std::uint64_t(1) << i))
            return fail(fmt::format("duplicate field {}", quoted_text(k)));
        top.seen |= std::uint64_t(1) << i;
        top.pending = &fields[i];
        return true;
    }
    top.skip_pending = true;
    return true;
}

bool RecordBuilder::finish_record(const Frame& frame) {
    const auto& fields = frame.schema->fields;
    if (frame.positional) {
        // The array form must give a value for every field, optional ones included; null stands
        // for an absent optional one.
        if (frame.index != fields.size())
            return fail(fmt::format("invalid length {}, expected an array of {} values for {}",
                                    frame.index, fields.size(), frame.schema->name));
        return true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].optional && !(frame.seen & (std::uint64_t(1) << i)))
            return fail(fmt::format("missing field {}", quoted_text(fields[i].key)));
    }
    return true;
}

bool RecordBuilder::end_object() {
    if (skip_depth_ > 0) {
        --skip_depth_;
        return true;
    }
    // A copy, since pop_back destroys the frame that finish_record still needs.
    Frame frame = stack_.back();
    stack_.pop_back();
    if (!finish_record(frame)) return false;
    if (stack_.empty()) root_done_ = true;
    return true;
}

bool RecordBuilder::end_array() {
    if (skip_depth_ > 0) {
        --skip_depth_;
        return true;
    }
    Frame frame = stack_.back();
    stack_.pop_back();
    // A list has no fields to check. It is never the root either, as an array at the top is read
    // as a positional record.
    if (frame.list) return true;
    if (!finish_record(frame)) return false;
    if (stack_.empty()) root_done_ = true;
    return true;
}

bool RecordBuilder::store(const FieldSpec& f, void* owner, const Value& v) {
    if (v.kind == Value::Null) {
        // A missing optional value stays absent; the record starts out empty.
        if (f.optional) return true;
        return fail(fmt::format("invalid type: null, expected {}", expected_text(f)));
    }
    auto mismatch = [&] {
        return fail(fmt::format("invalid type: {}, expected {}", v.found(), expected_text(f)));
    };
    switch (f.type) {
        case FieldType::Text:
            if (v.kind != Value::String) return mismatch();
            *static_cast<std::string*>(f.place(owner)) = std::move(*v.s);
            return true;
        case FieldType::Bool:
            if (v.kind != Value::Boolean) return mismatch();
            *static_cast<bool*>(f.place(owner)) = v.b;
            return true;
        case FieldType::F32:
        case FieldType::F64: {
            if (v.kind != Value::Float && v.kind != Value::Signed && v.kind != Value::Unsigned)
                return mismatch();
            // Whole numbers are welcome in a number field, so 3 is read as 3.0. Integers beyond
            // 2^53 may be rounded.
            double d = v.kind == Value::Float    ? v.d
                       : v.kind == Value::Signed ? double(v.i)
                                                 : double(v.u);
            if (!std::isfinite(d)) return fail("number out of range");
            if (f.type == FieldType::F32)
                *static_cast<float*>(f.place(owner)) = float(d);
            else
                *static_cast<double*>(f.place(owner)) = d;
            return true;
        }
        case FieldType::I32:
        case FieldType::U32:
        case FieldType::I64:
            // A number written with a fraction, such as 1.0, is refused even when it is whole. An
            // integer too large for 64 bits comes from the parser as a Float and is refused here
            // too.
            if (v.kind != Value::Signed && v.kind != Value::Unsigned) return mismatch();
            return store_integer(f, owner, v);
        case FieldType::Record:
        case FieldType::RecordList:
            // Plain values only reach store(), while objects and arrays go through open(), so
            // nothing that arrives here can suit these types.
            return mismatch();
    }
    return mismatch();
}

bool RecordBuilder::store_integer(const FieldSpec& f, void* owner, const Value& v) {
    struct Range {
        // The lower bound is signed and the upper one unsigned, so that both kinds of value can be
        // compared without a conversion that changes them.
        std::int64_t min;
        std::uint64_t max;
    };
    Range r = f.type == FieldType::I32   ? Range{INT32_MIN, INT32_MAX}
              : f.type == FieldType::U32 ? Range{0, UINT32_MAX}
                                         : Range{INT64_MIN, INT64_MAX};
    // A negative value skips the upper test, where its cast would turn it into a huge number. For
    // U32, -1 fails the lower bound and 4294967296 the upper one.
    bool fits = v.kind == Value::Signed ? v.i >= r.min && (v.i < 0 || std::uint64_t(v.i) <= r.max)
                                        : v.u <= r.max;
    if (!fits) {
        std::string shown = v.kind == Value::Signed ? std::to_string(v.i) : std::to_string(v.u);
        return fail(
            fmt::format("invalid value: integer `{}`, expected {}", shown, expected_text(f.type)));
    }
    // The cast cannot overflow: every upper bound is at most INT64_MAX, and `v.u` has passed it.
    std::int64_t n = v.kind == Value::Signed ? v.i : std::int64_t(v.u);
    void* slot = f.place(owner);
    switch (f.type) {
        case FieldType::I32:
            *static_cast<std::int32_t*>(slot) = std::int32_t(n);
            break;
        case FieldType::U32:
            *static_cast<std::uint32_t*>(slot) = std::uint32_t(n);
            break;
        // I64, the one type left of the three that store() sends here.
        default:
            *static_cast<std::int64_t*>(slot) = n;
            break;
    }
    return true;
}

}  // namespace

// `out` must point to an object of the type that `schema` describes, as the fields are written
// through untyped pointers.
std::optional<JsonError> read_into(std::string_view text, const RecordSchema& schema, void* out) {
    std::vector<LoneSurrogate> lones = find_lone_surrogates(text);
    if (lones.empty()) return RecordBuilder(text, schema, out).run();
    std::string patched(text);
    // Six bytes replace six, so every offset, line and column is the same in both texts.
    for (const LoneSurrogate& lone : lones) patched.replace(lone.escape, 6, "\\ufffd");
    // The builder only views `patched` and `text`, so both must live until run() returns.
    return RecordBuilder(patched, schema, out, text, std::move(lones)).run();
}

}  // namespace tw::strict_json
