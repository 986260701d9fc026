// The in-app tab registry: tabs, leases, consents, the generation, the idle sweep and the
// address rule every tab navigation passes.

#include <algorithm>

#include "platform/text.hpp"
#include "src/browsers/native_browser.hpp"
#include "src/browsers/native_internal.hpp"

namespace orvane_desktop::native_browser {

namespace {

struct Token {
  enum class Kind { literal, one, any, cls } kind = Kind::literal;
  char c = 0;
  bool negated = false;
  std::vector<std::pair<char, char>> ranges;

  bool accepts(char x) const {
    switch (kind) {
      case Kind::literal: return x == c;
      case Kind::one: return true;
      case Kind::any: return true;
      case Kind::cls: {
        bool in = std::any_of(ranges.begin(), ranges.end(), [x](auto r) { return r.first <= x && x <= r.second; });
        return in != negated;
      }
    }
    return false;
  }
};

// Shell-style wildcards over a host: "*" any run (dots included), "?" one character, "[...]"
// and "[!...]" classes. "***", or "**" beside any other character, or an open bracket, make
// the pattern invalid.
std::optional<std::vector<Token>> compile(std::string_view text) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '*') {
      std::size_t run = 0;
      while (i + run < text.size() && text[i + run] == '*') ++run;
      if (run >= 3) return std::nullopt;
      if (run == 2) {
        const bool start_ok = i == 0 || text[i - 1] == '/';
        const bool end_ok = i + 2 == text.size() || text[i + 2] == '/';
        if (!start_ok || !end_ok) return std::nullopt;
      }
      out.push_back(Token{Token::Kind::any, 0, false, {}});
      i += run;
      continue;
    }
    if (c == '?') {
      out.push_back(Token{Token::Kind::one, 0, false, {}});
      ++i;
      continue;
    }
    if (c == '[') {
      Token t{Token::Kind::cls, 0, false, {}};
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '!') {
        t.negated = true;
        ++j;
      }
      // The first character of a class is taken as it is, even "]".
      std::size_t first = j;
      std::size_t close = std::string_view::npos;
      for (std::size_t k = first + 1; k < text.size(); ++k) {
        if (text[k] == ']') {
          close = k;
          break;
        }
      }
      if (first >= text.size() || close == std::string_view::npos) return std::nullopt;
      for (std::size_t k = first; k < close; ++k) {
        char lo = platform::text::ascii_lower(text[k]);
        if (k + 2 < close && text[k + 1] == '-') {
          char hi = platform::text::ascii_lower(text[k + 2]);
          t.ranges.emplace_back(lo, hi);
          k += 2;
        } else {
          t.ranges.emplace_back(lo, lo);
        }
      }
      out.push_back(std::move(t));
      i = close + 1;
      continue;
    }
    out.push_back(Token{Token::Kind::literal, platform::text::ascii_lower(c), false, {}});
    ++i;
  }
  return out;
}

bool whole_match(const std::vector<Token>& tokens, std::string_view host) {
  // reach[j]: the first i tokens can match the first j characters.
  std::vector<char> reach(host.size() + 1, 0), next(host.size() + 1, 0);
  reach[0] = 1;
  for (const auto& t : tokens) {
    std::fill(next.begin(), next.end(), 0);
    if (t.kind == Token::Kind::any) {
      bool on = false;
      for (std::size_t j = 0; j <= host.size(); ++j) {
        on = on || reach[j];
        next[j] = on;
      }
    } else {
      for (std::size_t j = 0; j < host.size(); ++j)
        if (reach[j] && t.accepts(host[j])) next[j + 1] = 1;
    }
    reach.swap(next);
  }
  return reach[host.size()];
}

}  // namespace

std::optional<bool> pattern_matches(std::string_view pattern, std::string_view host) {
  auto tokens = compile(pattern);
  if (!tokens) return std::nullopt;
  return whole_match(*tokens, platform::text::ascii_lower(host));
}

bool allowed(const platform::url::Url& url, const Domains& patterns) {
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  if (url.port_number() == 0) return false;
  if (!url.has_host() || url.hostname().empty()) return false;
  if (!patterns) return true;
  const std::string host = url.hostname();
  for (const auto& p : *patterns) {
    if (pattern_matches(p, host).value_or(false)) return true;
  }
  return false;
}

bool is_scope(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool Tab::lease_live(Clock::time_point now) const { return lease && now - lease_renewed < kLeaseLife; }

std::map<std::string, Tab> Registry::disconnect() {
  ++generation;
  consents.clear();
  return std::exchange(tabs, {});
}

void Registry::close_by_person(const std::string& id) {
  ++generation;
  auto it = tabs.find(id);
  if (it == tabs.end()) return;
  auto scope = it->second.consent_scope;
  tabs.erase(it);
  if (!scope) return;
  for (const auto& [other, tab] : tabs)
    if (tab.consent_scope == scope) return;
  std::erase_if(consents, [&](const Consent& c) { return c.scope == *scope; });
}

bool Registry::consented(const std::optional<std::string>& consent_scope, const Domains& domains) const {
  if (!consent_scope) return false;
  return std::any_of(consents.begin(), consents.end(), [&](const Consent& c) {
    return c.scope == *consent_scope && c.allowed_domains == domains;
  });
}

platform::Status Registry::approve(std::uint64_t started, const std::optional<std::string>& consent_scope,
                                   const Domains& domains) {
  if (started != generation) return platform::fail("The browser connection changed while awaiting consent.");
  if (!consent_scope) return platform::ok();
  std::erase_if(consents, [&](const Consent& c) { return c.scope == *consent_scope; });
  if (consents.size() >= kConsentLimit) consents.erase(consents.begin());
  consents.push_back(Consent{*consent_scope, domains});
  return platform::ok();
}

std::vector<std::string> Registry::sweep(Clock::time_point now,
                                         const std::function<bool(const std::string&)>& has_webview) {
  std::vector<std::string> removed;
  for (auto it = tabs.begin(); it != tabs.end();) {
    Tab& tab = it->second;
    bool just_lost = false;
    if (tab.lease && now - tab.lease_renewed >= kLeaseLife) {
      tab.lease.reset();
      just_lost = true;
    }
    bool remove = false;
    if (!has_webview(it->first)) {
      remove = true;
    } else if (just_lost && !tab.scope) {
      remove = true;
    } else if (tab.lease) {
      remove = false;
    } else {
      remove = now - tab.last_used >= kIdleLife;
    }
    if (remove) {
      removed.push_back(it->first);
      it = tabs.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

platform::Result<std::string> leased(Registry& registry, const Json& args, Clock::time_point now) {
  auto id = args.find("id");
  if (id == args.end() || !id->is_string()) return platform::fail("Name the browser tab.");
  auto lease = args.find("lease");
  if (lease == args.end() || !lease->is_string()) return platform::fail("Name the browser lease.");
  auto tab = registry.tabs.find(id->get<std::string>());
  if (tab == registry.tabs.end()) return platform::fail("This browser tab is closed.");
  if (tab->second.lease != lease->get<std::string>() || !tab->second.lease_live(now))
    return platform::fail("This browser lease has ended.");
  tab->second.last_used = now;
  tab->second.lease_renewed = now;
  return tab->first;
}

}  // namespace orvane_desktop::native_browser
