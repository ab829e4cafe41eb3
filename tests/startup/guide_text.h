// What tests read out of the guides (docs/*.md): an example block, a command given in
// backquotes, a table marked with an HTML comment, so that the guides and the program they
// describe cannot drift apart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_paths.h"
#include "test_support.h"

namespace tw::test {

inline std::string guide_text(const std::string& guide) {
    return read_file(std::filesystem::path(TWINSCOPE_SOURCE_DIR) / "docs" / guide);
}

// The json block that follows `<!-- example: <name> -->` in a guide; "" without one.
inline std::string guide_example(const std::string& guide, const std::string& name) {
    const std::string text = guide_text(guide);
    const std::string fence = "```json\n";
    const size_t marker = text.find("<!-- example: " + name + " -->");
    const size_t begin = marker == std::string::npos ? marker : text.find(fence, marker);
    const size_t end = begin == std::string::npos ? begin : text.find("```\n", begin + 1);
    if (end == std::string::npos) return "";
    return text.substr(begin + fence.size(), end - begin - fence.size());
}

// The command a guide gives in backquotes, beginning with `head`; "" without one.
inline std::string guide_command(const std::string& guide, const std::string& head) {
    const std::string text = guide_text(guide);
    const size_t begin = text.find("`" + head);
    const size_t end = begin == std::string::npos ? begin : text.find('`', begin + 1);
    if (end == std::string::npos) return "";
    return text.substr(begin + 1, end - begin - 1);
}

// The cells of one table row, trimmed; `\|` stands for a `|` inside a cell.
inline std::vector<std::string> table_cells(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (line[i] == '|') {
            const size_t first = cell.find_first_not_of(' ');
            cells.push_back(first == std::string::npos
                                ? ""
                                : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return cells;
}

// The body rows of the table that follows `<!-- <marker> -->` (its heading row and rule left
// out), each as its cells; empty without such a table.
inline std::vector<std::vector<std::string>> guide_table(const std::string& guide,
                                                         const std::string& marker) {
    const std::string text = guide_text(guide);
    std::vector<std::vector<std::string>> rows;
    size_t at = text.find("<!-- " + marker + " -->\n");
    if (at == std::string::npos) return rows;
    at = text.find('\n', at) + 1;
    for (int line_no = 0; at < text.size() && text[at] == '|'; ++line_no) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line_no >= 2) rows.push_back(table_cells(line));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return rows;
}

// The `code` spans of a table cell, in order.
inline std::vector<std::string> codes_in(const std::string& cell) {
    std::vector<std::string> codes;
    for (size_t begin = cell.find('`'); begin != std::string::npos;) {
        const size_t end = cell.find('`', begin + 1);
        if (end == std::string::npos) break;
        codes.push_back(cell.substr(begin + 1, end - begin - 1));
        begin = cell.find('`', end + 1);
    }
    return codes;
}

// The first `code` span of a table cell; "" without one.
inline std::string code_in(const std::string& cell) {
    const auto codes = codes_in(cell);
    return codes.empty() ? "" : codes.front();
}

}  // namespace tw::test
