/*
 * Renders an error's chain of texts as its short message, its list of causes or one multi-line
 * report.
 */
#include "util/result.h"

namespace tw {
namespace {

// Appends text, indenting every line after its first by `indent` spaces.
void append_indented(std::string& out, const std::string& text, size_t indent) {
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(indent, ' ');
    }
}

}  // namespace

const std::string& Error::message() const {
    // Static, so the reference returned for an empty chain stays valid after the call.
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::vector<std::string> Error::causes() const {
    // Also keeps begin() + 1 below from stepping past the end of an empty chain.
    if (chain_.size() <= 1) return {};
    return {chain_.begin() + 1, chain_.end()};
}

std::string Error::long_form() const {
    std::string out = message();
    if (chain_.size() <= 1) return out;
    out += "\n\nCaused by:";
    const bool numbered = chain_.size() > 2;
    for (size_t i = 1; i < chain_.size(); ++i) {
        out += '\n';
        if (numbered) {
            std::string index = std::to_string(i - 1);
            // The size test keeps the unsigned subtraction from wrapping; index 12 gets three
            // spaces, and with ": " the prefix fills the seven columns that continuation lines are
            // indented by.
            out.append(index.size() < 5 ? 5 - index.size() : 0, ' ');
            out += index + ": ";
            append_indented(out, chain_[i], 7);
        } else {
            out += "    ";
            append_indented(out, chain_[i], 4);
        }
    }
    return out;
}

}  // namespace tw
