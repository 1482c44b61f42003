// SPDX-License-Identifier: BSD-2-Clause
// Each tracer's manual page against README.md: neither is made from the other,
// so the facts both state (exit statuses, example lines, capabilities per
// paranoid level) are read from both and compared; the page's version is
// held to the project's.
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace
{

using lines = std::vector<std::string>;

const std::string source_dir = SOURCE_DIR;

lines readme()
{
	return split_lines(read_file(source_dir + "/README.md"));
}

lines page(const std::string &tracer)
{
	return split_lines(read_file(source_dir + "/" + tracer + "/" + tracer + ".8"));
}

// ---- README.md (Markdown) ----

// A heading's level (its number of #), or 0 for any other line.
size_t md_heading_level(const std::string &l)
{
	size_t n = l.find_first_not_of('#');
	return n != std::string::npos && n > 0 && l[n] == ' ' ? n : 0;
}

// The lines under a heading, up to the next heading of its level or above.
// Code blocks are not headings, but none of the README's starts with #.
lines md_section(const lines &text, const std::string &heading)
{
	size_t level = md_heading_level(heading);
	lines out;
	bool in = false;
	for (const std::string &l : text) {
		size_t here = md_heading_level(l);
		if (in && here && here <= level)
			break;
		if (in)
			out.push_back(l);
		if (l == heading)
			in = true;
	}
	return out;
}

// The first fenced code block.
lines md_code_block(const lines &section)
{
	lines out;
	bool in = false;
	for (const std::string &l : section) {
		if (l.rfind("```", 0) == 0) {
			if (in)
				return out;
			in = true;
		} else if (in) {
			out.push_back(l);
		}
	}
	return {};
}

std::string trim(const std::string &s)
{
	size_t b = s.find_first_not_of(" \t");
	size_t e = s.find_last_not_of(" \t");
	return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The body rows of the first table (indented tables too), as cells.
std::vector<lines> md_table(const lines &section)
{
	std::vector<lines> rows;
	bool in = false;
	for (const std::string &raw : section) {
		std::string l = trim(raw);
		if (l.empty() || l[0] != '|') {
			if (in)
				break;
			continue;
		}
		in = true;
		if (l.rfind("|---", 0) == 0)
			continue;
		lines cells;
		size_t start = 1, bar;
		while ((bar = l.find('|', start)) != std::string::npos) {
			cells.push_back(trim(l.substr(start, bar - start)));
			start = bar + 1;
		}
		rows.push_back(cells);
	}
	if (!rows.empty())
		rows.erase(rows.begin()); // the header
	return rows;
}

std::string strip_backticks(std::string s)
{
	s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
	return s;
}

// ---- the pages (man(7) roff) ----

// The escapes the pages use, as text.
std::string unescape(const std::string &s)
{
	static const std::pair<const char *, const char *> escapes[] = {
	    {"\\-", "-"},  {"\\(aq", "'"}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\e", "\\"},
	    {"\\&", ""},   {"\\%", ""},    {"\\ ", " "},    {"\\fB", ""},    {"\\fI", ""},
	    {"\\fR", ""},  {"\\fP", ""},
	};
	std::string out;
	for (size_t i = 0; i < s.size();) {
		bool done = false;
		for (const auto &[from, to] : escapes)
			if (s.compare(i, strlen(from), from) == 0) {
				out += to;
				i += strlen(from);
				done = true;
				break;
			}
		if (!done)
			out += s[i++];
	}
	return out;
}

// A macro's arguments, quotes removed.
lines roff_args(const std::string &s)
{
	lines args;
	size_t i = 0;
	while (i < s.size()) {
		while (i < s.size() && s[i] == ' ')
			i++;
		if (i == s.size())
			break;
		std::string a;
		if (s[i] == '"') {
			size_t end = s.find('"', i + 1);
			a = s.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
			i = end == std::string::npos ? s.size() : end + 1;
		} else {
			size_t end = s.find(' ', i);
			a = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
			i = end == std::string::npos ? s.size() : end;
		}
		args.push_back(a);
	}
	return args;
}

// A line as text. In the alternating-font macros an italic argument is a
// placeholder, written <name> as the README writes it.
std::string roff_text(const std::string &line)
{
	if (line.empty() || line[0] != '.')
		return unescape(line);
	size_t sp = line.find(' ');
	std::string macro = line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
	lines args = sp == std::string::npos ? lines{} : roff_args(line.substr(sp + 1));
	std::string out;
	if (macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
	    std::string("BIR").find(macro[1]) != std::string::npos) {
		for (size_t i = 0; i < args.size(); i++) {
			std::string a = unescape(args[i]);
			out += macro[i % 2] == 'I' ? "<" + a + ">" : a;
		}
		return out;
	}
	for (size_t i = 0; i < args.size(); i++)
		out += (i ? " " : "") + unescape(args[i]);
	return out;
}

// The source lines of a section, without its .SH line.
lines roff_section(const lines &text, const std::string &name)
{
	lines out;
	bool in = false;
	for (const std::string &l : text) {
		if (l.rfind(".SH ", 0) == 0) {
			if (in)
				break;
			in = roff_text(l) == name;
			continue;
		}
		if (in)
			out.push_back(l);
	}
	return out;
}

lines roff_section_names(const lines &text)
{
	lines names;
	for (const std::string &l : text)
		if (l.rfind(".SH ", 0) == 0)
			names.push_back(roff_text(l));
	return names;
}

// The .EX ... .EE blocks of a section, as the reader sees their lines.
std::vector<lines> roff_examples(const lines &section)
{
	std::vector<lines> blocks;
	bool in = false;
	for (const std::string &l : section) {
		if (l == ".EX") {
			blocks.emplace_back();
			in = true;
		} else if (l == ".EE") {
			in = false;
		} else if (in) {
			blocks.back().push_back(unescape(l));
		}
	}
	return blocks;
}

struct tagged_paragraph {
	std::string tag;
	lines body; // source lines
};

// The .TP paragraphs of a section: a tag line, then the body up to the next
// paragraph macro.
std::vector<tagged_paragraph> roff_tagged(const lines &section)
{
	static const lines ends = {".TP", ".PP", ".P", ".LP", ".IP", ".SS", ".SH", ".HP"};
	std::vector<tagged_paragraph> out;
	bool in = false;
	for (size_t i = 0; i < section.size(); i++) {
		const std::string &l = section[i];
		std::string macro = l.substr(0, l.find(' '));
		if (macro == ".TP" && i + 1 < section.size()) {
			out.push_back({roff_text(section[++i]), {}});
			in = true;
		} else if (std::find(ends.begin(), ends.end(), macro) != ends.end()) {
			in = false;
		} else if (in) {
			out.back().body.push_back(l);
		}
	}
	return out;
}

std::vector<std::string> capabilities_in(const std::string &text)
{
	static const std::regex cap("CAP_[A-Z_]+");
	std::vector<std::string> caps;
	for (std::sregex_iterator m(text.begin(), text.end(), cap), end; m != end; ++m)
		caps.push_back(m->str());
	std::sort(caps.begin(), caps.end());
	return caps;
}

class ManPage : public testing::TestWithParam<std::string>
{
};

TEST_P(ManPage, HeaderAndSections)
{
	const std::string tracer = GetParam();
	lines text = page(tracer);
	ASSERT_GE(text.size(), 2u) << tracer << ".8 is missing";
	EXPECT_EQ(text[0], ".\\\" SPDX-License-Identifier: BSD-2-Clause");
	ASSERT_EQ(text[1].rfind(".TH ", 0), 0u) << text[1];
	lines th = roff_args(text[1].substr(4));
	std::string upper = tracer;
	std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
	// A fixed date: a build never writes one in.
	const lines expected = {upper, "8", th.size() > 2 ? th[2] : "",
	                        "schedtracers " PROJECT_VERSION, "System Administration"};
	EXPECT_EQ(th, expected) << "the version is CMake's project version";
	EXPECT_TRUE(std::regex_match(expected[2], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")))
	    << expected[2];

	const lines sections = {"NAME",    "SYNOPSIS",     "DESCRIPTION", "OUTPUT",   "EXIT STATUS",
	                        "SIGNALS", "REQUIREMENTS", "NOTES",       "EXAMPLES", "SEE ALSO"};
	EXPECT_EQ(roff_section_names(text), sections);
	std::string see_also;
	for (const std::string &l : roff_section(text, "SEE ALSO"))
		see_also += roff_text(l) + " ";
	for (const char *other : {"runqwait", "yieldwatch", "swapscope"})
		if (other != tracer) {
			EXPECT_NE(see_also.find(std::string(other) + "(8)"), std::string::npos) << other;
		}
}

// One exit table row as "status <- stream: message"; the stream and message
// are empty where nothing is printed.
using exit_rows = std::vector<std::string>;

exit_rows readme_exit_rows()
{
	exit_rows rows;
	for (const lines &cells : md_table(md_section(readme(), "### Exit statuses and signals"))) {
		if (cells.size() != 3) {
			ADD_FAILURE() << "a row of " << cells.size() << " cells";
			continue;
		}
		std::string message = cells[1], stream;
		const std::string on_stdout = "(on standard output) ";
		if (message.rfind(on_stdout, 0) == 0) {
			stream = "standard output";
			message = message.substr(on_stdout.size());
		} else if (!message.empty()) {
			stream = "standard error";
		}
		rows.push_back(cells[2] + " <- " + stream + ": " + strip_backticks(message));
	}
	std::sort(rows.begin(), rows.end());
	return rows;
}

// Each entry is ".TP", the status, the outcome, then "On standard error:" (or
// output) and the message between .RS and .RE.
exit_rows page_exit_rows(const lines &text)
{
	exit_rows rows;
	for (const tagged_paragraph &p : roff_tagged(roff_section(text, "EXIT STATUS"))) {
		std::string stream, message;
		auto rs = std::find(p.body.begin(), p.body.end(), ".RS");
		if (rs != p.body.end()) {
			static const std::regex on("(?:.* )?On (standard (?:error|output)):");
			std::smatch m;
			std::string before = rs == p.body.begin() ? "" : roff_text(*(rs - 1));
			if (std::regex_match(before, m, on))
				stream = m[1];
			for (auto l = rs + 1; l != p.body.end() && *l != ".RE"; ++l)
				message += roff_text(*l);
		}
		rows.push_back(p.tag + " <- " + stream + ": " + message);
	}
	std::sort(rows.begin(), rows.end());
	return rows;
}

TEST_P(ManPage, ExitStatusesAreTheReadmeTable)
{
	// Every row applies to each tracer; they differ only in the outcome's
	// details (which attach fails, which poll is the last).
	exit_rows expected = readme_exit_rows();
	ASSERT_GE(expected.size(), 7u) << "the README's exit table wasn't found";
	EXPECT_EQ(page_exit_rows(page(GetParam())), expected);
}

TEST_P(ManPage, ExampleLinesAreTheReadmes)
{
	const std::string tracer = GetParam();
	lines text = page(tracer);
	lines readme_text = readme();

	lines lines_shown = md_code_block(md_section(readme_text, "### " + tracer));
	ASSERT_FALSE(lines_shown.empty()) << "no example lines under ### " << tracer;
	std::vector<lines> output = roff_examples(roff_section(text, "OUTPUT"));
	ASSERT_FALSE(output.empty()) << "no .EX block in OUTPUT";
	EXPECT_EQ(output[0], lines_shown) << "the layout, blanks included";

	lines loss = md_code_block(md_section(readme_text, "## The tracers"));
	ASSERT_FALSE(loss.empty());
	std::vector<lines> notes = roff_examples(roff_section(text, "NOTES"));
	EXPECT_NE(std::find(notes.begin(), notes.end(), loss), notes.end())
	    << "NOTES shows the loss notice as the README does";
}

TEST_P(ManPage, CapabilitiesPerParanoidLevelAreTheReadmes)
{
	const std::string tracer = GetParam();
	const lines *row = nullptr;
	std::vector<lines> table = md_table(md_section(readme(), "## Requirements"));
	for (const lines &cells : table)
		if (!cells.empty() && cells[0].find("`" + tracer + "`") != std::string::npos)
			row = &cells;
	ASSERT_NE(row, nullptr) << "no row for " << tracer << " in the README's privilege table";
	ASSERT_EQ(row->size(), 3u);

	// The entries tagged with the level; the set is the body's first line.
	std::vector<std::string> at2, at3;
	int entries = 0;
	for (const tagged_paragraph &p : roff_tagged(roff_section(page(tracer), "REQUIREMENTS"))) {
		if (p.body.empty())
			continue;
		std::vector<std::string> *level = p.tag.rfind("2 or less", 0) == 0 ? &at2
		                                  : p.tag.rfind("3", 0) == 0       ? &at3
		                                                                   : nullptr;
		if (level) {
			*level = capabilities_in(roff_text(p.body[0]));
			entries++;
		}
	}
	EXPECT_EQ(entries, 2) << "one entry per level";
	EXPECT_EQ(at2, capabilities_in((*row)[1])) << "at kernel.perf_event_paranoid 2 or less";
	EXPECT_EQ(at3, capabilities_in((*row)[2])) << "at kernel.perf_event_paranoid 3";
}

INSTANTIATE_TEST_SUITE_P(Tracers, ManPage, testing::Values("runqwait", "yieldwatch", "swapscope"),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

} // namespace
