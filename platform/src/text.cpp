#include "platform/text.hpp"

#include <cstdio>

namespace platform::text {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}


bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return 0xFFFD;
    }
    unsigned char d = b(j);
    unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (d < l || d > h) {
      i = j;  // maximal invalid prefix ends before this byte
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i = j;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = next_scalar(s, i);
    if (c == 0xFFFD) {
      // A real U+FFFD is three bytes EF BF BD.
      if (!(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_whitespace(next_scalar(s, i))) break;
    begin = i;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    if (!is_whitespace(next_scalar(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_scalar(s, i);
  return n;
}

std::string_view cut_scalars(std::string_view s, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max && i < s.size(); ++n) next_scalar(s, i);
  return s.substr(0, i);
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (is_control(next_scalar(s, i))) return true;
  }
  return false;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_scalar(bytes, i));
  return out;
}

std::string escape_for_log(std::string_view s, std::size_t max) {
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (n == max) {
      out += "…";
      break;
    }
    char32_t c = next_scalar(s, i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(c) || c == 0x2028 || c == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

bool is_invisible(char32_t c) {
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

Shown escape_for_display(std::string_view s, std::size_t max) {
  constexpr std::size_t kLongestRun = 8;
  Shown shown;
  std::size_t used = 0;  // scalars shown so far
  std::string piece;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    piece.clear();
    std::size_t blanks = 0;
    while (start + blanks < s.size() && s[start + blanks] == ' ') ++blanks;
    if (blanks > kLongestRun) {
      piece = " [" + std::to_string(blanks) + " spaces] ";
      i += blanks;
    } else {
      char32_t c = next_scalar(s, i);
      char buf[16];
      if (c == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD") {
        for (std::size_t k = start; k < i; ++k) {
          std::snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned>(static_cast<unsigned char>(s[k])));
          piece += buf;
        }
      } else if (c == '\n') {
        piece = "\\n";
      } else if (c == '\r') {
        piece = "\\r";
      } else if (c == '\t') {
        piece = "\\t";
      } else if (is_control(c) || is_invisible(c) || (is_whitespace(c) && c != ' ')) {
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        piece = buf;
      } else {
        append_utf8(piece, c);
      }
    }
    const std::size_t width = count_scalars(piece);
    if (used + width > max) {
      shown.cut = count_scalars(s.substr(start));
      break;
    }
    used += width;
    shown.text += piece;
  }
  return shown;
}

}  // namespace platform::text
