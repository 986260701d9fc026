#include "src/local_work/git_config.hpp"

#include "platform/text.hpp"
#include "src/local_work/git_options.hpp"

namespace orvane_desktop::local_work {

namespace {

using platform::text::ascii_lower;

bool ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool key_char(int c) { return ascii_alpha(c) || ascii_digit(c) || c == '-'; }
bool blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One word of a shell command line as the shell reads it, its quotes and backslashes taken away.
struct ShellWord {
  std::string text;
  bool expanded = false;    // holds what the shell expands: a parameter or a command's output
  bool globbed = false;     // holds an unquoted pattern of file names
  bool assignment = false;  // NAME=value before a command, NAME unquoted
  bool tilde = false;       // begins with a "~" unquoted, which the shell expands
};

bool name_char(char c, bool first) { return c == '_' || ascii_alpha(c) || (!first && ascii_digit(c)); }

ShellWord shell_word(std::string_view command, std::size_t& at) {
  ShellWord word;
  char quote = 0;
  // Whether all read so far is a name, unquoted, that a "=" would make an assignment of.
  bool naming = true;
  for (; at < command.size(); ++at) {
    const char c = command[at];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (quote == '"' && c == '\\' && at + 1 < command.size()) {
        word.text += command[++at];
      } else {
        if (quote == '"' && (c == '$' || c == '`')) word.expanded = true;
        word.text += c;
      }
      continue;
    }
    if (naming) {
      if (c == '=' && !word.text.empty()) {
        word.assignment = true;
        naming = false;
      } else if (!name_char(c, word.text.empty())) {
        naming = false;
      }
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '\\' && at + 1 < command.size()) {
      word.text += command[++at];
      continue;
    }
    if (blank(c) || c == ';' || c == '|' || c == '&' || c == '<' || c == '>' || c == '(' || c == ')') break;
    if (c == '$' || c == '`') word.expanded = true;
    if (c == '*' || c == '?' || c == '[') word.globbed = true;
    if (c == '~' && word.text.empty()) word.tilde = true;
    word.text += c;
  }
  return word;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && blank(text[at])) ++at;
  return at;
}

}  // namespace

std::optional<std::string> program_path(std::string_view command) {
  std::size_t at = skip_blanks(command, 0);
  // A "!" alias, credential helper or submodule update is a shell command.
  if (at < command.size() && command[at] == '!') at = skip_blanks(command, at + 1);
  for (;;) {
    ShellWord word = shell_word(command, at);
    // Expanded by the shell: what it names, or where its word ends, cannot be told here.
    if (word.expanded) return std::nullopt;
    if (word.assignment) {
      // The command's own environment ("LESS=R less"): the program is the word after.
      at = skip_blanks(command, at);
      continue;
    }
    if (word.globbed || word.text.empty()) return std::nullopt;
    if (word.text.find('/') == std::string::npos && !word.text.starts_with('~')) return std::nullopt;
    // Quoted, it is a name in the folder the command runs in.
    if (word.text.starts_with('~') && !word.tilde) word.text.insert(0, "./");
    return std::move(word.text);
  }
}

namespace {

// Git's own reading of a configuration file, one character at a time: "\r\n" is one line end,
// the end of the text is a line end too.
class GitConfigReader {
 public:
  explicit GitConfigReader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xef\xbb\xbf")) at_ = 3;
  }

  GitConfigNames read() {
    GitConfigNames out;
    bool comment = false;
    std::string section;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (end_) return out;
        comment = false;
        continue;
      }
      if (comment || blank(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        if (!header(section)) return out;
        continue;
      }
      if (!ascii_alpha(c)) return out;
      std::string key(1, ascii_lower(static_cast<char>(c)));
      for (;;) {
        c = next();
        if (end_ || !key_char(c)) break;
        key += ascii_lower(static_cast<char>(c));
      }
      while (c == ' ' || c == '\t') c = next();
      if (c == '\n') continue;  // a key without a value names no path
      if (c != '=') return out;
      auto value = this->value();
      if (!value) return out;
      keep(out, section + "." + key, std::move(*value));
    }
  }

 private:
  int next() {
    if (at_ >= text_.size()) {
      end_ = true;
      return '\n';
    }
    const char c = text_[at_++];
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
      ++at_;
      return '\n';
    }
    return static_cast<unsigned char>(c);
  }

  // "[section]", "[section "subsection"]" (the subsection keeps its case) or "[section.sub]".
  bool header(std::string& section) {
    section.clear();
    for (;;) {
      int c = next();
      if (end_) return false;
      if (c == ']') return true;
      if (blank(c)) return subsection(section, c);
      if (!key_char(c) && c != '.') return false;
      section += ascii_lower(static_cast<char>(c));
    }
  }

  bool subsection(std::string& section, int c) {
    do {
      if (c == '\n') return false;
      c = next();
    } while (blank(c));
    if (c != '"') return false;
    section += '.';
    for (;;) {
      c = next();
      if (c == '\n') return false;
      if (c == '"') break;
      if (c == '\\') {
        c = next();
        if (c == '\n') return false;
      }
      section += static_cast<char>(c);
    }
    return next() == ']';
  }

  std::optional<std::string> value() {
    std::string out;
    bool quoted = false, comment = false;
    std::size_t spaces = 0;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (quoted) return std::nullopt;
        return out;
      }
      if (comment) continue;
      if (blank(c) && !quoted) {
        if (!out.empty()) ++spaces;
        continue;
      }
      if (!quoted && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      out.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n':
            if (end_) return std::nullopt;
            continue;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: return std::nullopt;
        }
        out += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      out += static_cast<char>(c);
    }
  }

  static void keep(GitConfigNames& out, const std::string& name, std::string value) {
    auto named = [&](std::vector<GitValue>& list, std::string kept) {
      list.push_back(GitValue{git_option_spelled(name), std::move(kept)});
    };
    if (name == "core.hookspath") {
      named(out.hooks, std::move(value));
    } else if (name == "core.worktree") {
      named(out.worktrees, std::move(value));
    } else if (name == "include.path" ||
               // Whatever the condition: it may hold later.
               (name.starts_with("includeif.") && name.ends_with(".path"))) {
      named(out.includes, std::move(value));
    } else if (name == "init.templatedir") {
      named(out.templates, std::move(value));
    } else {
      const GitOption option = git_option(name);
      if (option == GitOption::neither) return;
      auto path = path_value(name, value);
      switch (option) {
        case GitOption::program:
          // Unless the whole value names the program (`path_value`).
          if (path) named(out.program_files, std::move(*path));
          named(out.programs, std::move(value));
          break;
        case GitOption::program_file:
          if (path) named(out.program_files, std::move(*path));
          break;
        case GitOption::path:
          if (path) named(out.paths, std::move(*path));
          break;
        case GitOption::data:
          if (path) named(out.data, std::move(*path));
          break;
        case GitOption::neither: break;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool end_ = false;
};

}  // namespace

GitConfigNames git_config_names(std::string_view text) { return GitConfigReader(text).read(); }

}  // namespace orvane_desktop::local_work
