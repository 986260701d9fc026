// Build-time tool: turns a folder of page files into a C++ source holding a framework::AssetTable.
//
//   orvane_embed <output.cpp> <qualified::symbol> <folder>
//
// Every regular file directly in the folder (dot files skipped) becomes one entry "/<name>",
// stored as one Brotli stream. HTML pages get the style-nonce placeholder on each inline style
// element and the hashes of their inline scripts; every .js file adds the hash of its whole content
// to the global script hashes. The hashes are made from the bytes that are stored, so they always
// match what is served.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view style_placeholder = "__ORVANE_STYLE_NONCE__";

std::string base64(const unsigned char* data, std::size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < n ? abc[v & 63] : '=';
  }
  return out;
}

std::string hash_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(digest, len) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether the attribute text of a start tag holds an attribute called `name`.
bool has_attribute(std::string_view attrs, std::string_view name) {
  std::string a = lower(attrs);
  std::size_t at = 0;
  while ((at = a.find(name, at)) != std::string::npos) {
    bool start_ok = at == 0 || std::isspace(static_cast<unsigned char>(a[at - 1]));
    std::size_t end = at + name.size();
    bool end_ok = end == a.size() || a[end] == '=' || a[end] == '/' || std::isspace(static_cast<unsigned char>(a[end]));
    if (start_ok && end_ok) return true;
    at = end;
  }
  return false;
}

// End of a start tag beginning at `lt` (the index after its '>'), minding quoted values.
std::size_t tag_end(const std::string& html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string::npos;
}

bool tag_at(const std::string& lowered, std::size_t i, std::string_view name) {
  if (lowered.compare(i, name.size(), name) != 0) return false;
  std::size_t after = i + name.size();
  return after < lowered.size() && (std::isspace(static_cast<unsigned char>(lowered[after])) ||
                                    lowered[after] == '>' || lowered[after] == '/');
}

struct Page {
  std::string stored;
  std::vector<std::string> script_hashes;
};

// Adds the style placeholder to inline style elements and hashes inline scripts.
Page prepare_page(std::string html) {
  Page page;
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    std::string lowered_tail;  // compared lazily below
    if (html.compare(i, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", i + 4);
      end = end == std::string::npos ? html.size() : end + 3;
      out.append(html, i, end - i);
      i = end;
      continue;
    }
    if (html[i] == '<') {
      std::string head = lower(std::string_view(html).substr(i, 8));
      bool is_style = tag_at(head, 0, "<style");
      bool is_script = tag_at(head, 0, "<script");
      if (is_style || is_script) {
        std::size_t name_len = is_style ? 6 : 7;
        std::size_t end = tag_end(html, i + name_len);
        if (end == std::string::npos) break;
        std::string_view attrs = std::string_view(html).substr(i + name_len, end - 1 - (i + name_len));
        std::string lowered_rest = lower(std::string_view(html).substr(end));
        std::size_t close = lowered_rest.find(is_style ? "</style" : "</script");
        std::size_t text_end = close == std::string::npos ? html.size() : end + close;
        std::string_view text = std::string_view(html).substr(end, text_end - end);
        if (is_style && !has_attribute(attrs, "nonce")) {
          std::string_view a = attrs;
          bool self_closing = !a.empty() && a.back() == '/';
          if (self_closing) a.remove_suffix(1);
          out += "<style";
          out += a;
          out += " nonce=\"";
          out += style_placeholder;
          out += '"';
          if (self_closing) out += '/';
          out += '>';
        } else {
          out.append(html, i, end - i);
        }
        if (is_script && !has_attribute(attrs, "src") && !text.empty()) page.script_hashes.push_back(hash_source(text));
        out += text;
        i = text_end;
        continue;
      }
    }
    out += html[i];
    ++i;
  }
  page.stored = std::move(out);
  return page;
}

std::string brotli(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "orvane_embed: Brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: orvane_embed <output.cpp> <qualified::symbol> <folder>\n";
    return 2;
  }
  fs::path output = argv[1];
  std::string symbol = argv[2];
  fs::path folder = argv[3];

  std::string ns, name = symbol;
  if (auto at = symbol.rfind("::"); at != std::string::npos) {
    ns = symbol.substr(0, at);
    name = symbol.substr(at + 2);
  }

  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::string file = entry.path().filename().string();
      if (file.empty() || file[0] == '.' || !entry.is_regular_file()) continue;
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });

  std::ostringstream src;
  src << "// Generated by orvane_embed from " << folder.filename().string() << "/; do not edit.\n"
      << "#include \"framework/assets.hpp\"\n\nnamespace {\n\nusing framework::HashKind;\n"
      << "using framework::HashSource;\n\n";

  struct Row {
    std::string key;
    std::size_t stored, decoded, hashes;
    bool page;
  };
  std::vector<Row> rows;
  std::vector<std::string> global_hashes;
  for (std::size_t n = 0; n < files.size(); ++n) {
    std::ifstream in(files[n], std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string file = files[n].filename().string();
    Row row{"/" + file, 0, 0, 0, ends_with(file, ".html")};
    std::vector<std::string> page_hashes;
    if (row.page) {
      Page page = prepare_page(std::move(content));
      content = std::move(page.stored);
      page_hashes = std::move(page.script_hashes);
    } else if (ends_with(file, ".js")) {
      global_hashes.push_back(hash_source(content));
    }
    std::string stored = brotli(content);
    row.stored = stored.size();
    row.decoded = content.size();
    row.hashes = page_hashes.size();

    src << "// " << row.key << "\nalignas(16) const unsigned char data_" << n << "[] = {";
    for (std::size_t b = 0; b < stored.size(); ++b) {
      if (b % 20 == 0) src << "\n ";
      src << ' ' << static_cast<unsigned>(static_cast<unsigned char>(stored[b])) << ',';
    }
    src << "\n};\n";
    src << "const HashSource hashes_" << n << "[] = {";
    for (const auto& h : page_hashes) src << "\n  {HashKind::script, " << cpp_string(h) << "},";
    if (page_hashes.empty()) src << "{HashKind::script, {}}";
    src << "\n};\n\n";
    rows.push_back(row);
  }

  src << "const HashSource global_hashes[] = {";
  for (const auto& h : global_hashes) src << "\n  {HashKind::script, " << cpp_string(h) << "},";
  if (global_hashes.empty()) src << "{HashKind::script, {}}";
  src << "\n};\n\n";

  src << "const framework::AssetEntry entries[] = {";
  for (std::size_t n = 0; n < rows.size(); ++n) {
    src << "\n  {" << cpp_string(rows[n].key) << ", data_" << n << ", " << rows[n].stored << ", " << rows[n].decoded
        << ", hashes_" << n << ", " << rows[n].hashes << ", " << (rows[n].page ? "true" : "false") << "},";
  }
  if (rows.empty()) src << "{{}, nullptr, 0, 0, nullptr, 0, false}";
  src << "\n};\n\n}  // namespace\n\n";

  if (!ns.empty()) src << "namespace " << ns << " {\n";
  src << "extern const framework::AssetTable " << name << ";\n"
      << "const framework::AssetTable " << name << "{entries, " << rows.size() << ", global_hashes, "
      << global_hashes.size() << "};\n";
  if (!ns.empty()) src << "}  // namespace " << ns << "\n";

  std::string text = src.str();
  fs::create_directories(output.parent_path(), ec);
  fs::path tmp = output;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      std::cerr << "orvane_embed: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::cerr << "orvane_embed: cannot write " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
