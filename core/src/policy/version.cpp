/*
 * Reads semantic versions strictly and puts them in a total order. `scan` cuts the text into views
 * without allocating, which lets the compiler check `kText` during the build; `parse_semver` then
 * copies those views into strings the result owns. The ordering goes through the three numbers,
 * the pre-release and the build metadata, the last two by the same identifier walk, and agrees
 * with the defaulted `==`: parsed versions compare equal just when they are identical.
 */
#include "policy/version.h"

#include <limits>

namespace sk::version {

namespace {

// `pre` and `build` point into the scanned text and must not outlive it.
struct Parts {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string_view pre, build;
};

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

constexpr bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// A number without leading zeros that fits 64 bits.
constexpr std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return {};
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit 5 still fits and gives the 64-bit maximum, while 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return {};
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when
// `numeric_canonical` (pre-release), with any digits otherwise (build metadata).
constexpr bool identifiers(std::string_view s, bool numeric_canonical) {
  if (s.empty()) return false;
  while (true) {
    const auto dot = s.find('.');
    const auto id = s.substr(0, dot);
    // This also refuses a trailing dot: after "rc." the rest is empty and the next pass stops
    // here.
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (numeric_canonical && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

constexpr std::optional<Parts> scan(std::string_view s) {
  Parts p;
  // Build metadata is cut off first because it may contain '-': in "1.2.3+b-5" a search for the
  // dash first would split inside it.
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    p.build = s.substr(plus + 1);
    if (!identifiers(p.build, false)) return {};
    s = s.substr(0, plus);
  }
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    p.pre = s.substr(dash + 1);
    if (!identifiers(p.pre, true)) return {};
    s = s.substr(0, dash);
  }
  std::uint64_t* const fields[] = {&p.major, &p.minor, &p.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return {};
    const auto n = number(s.substr(0, dot));
    if (!n) return {};
    *fields[i] = *n;
    if (i < 2) s.remove_prefix(dot + 1);
  }
  return p;
}

constexpr bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
  return s;
}

static_assert(scan(trim(kText)).has_value(), "VERSION должен быть вида xx.yy.zz");

// Digit strings by value, however long: fewer significant digits is smaller.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  const auto sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const auto sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  // With equal lengths and no leading zeros, text order is numeric order.
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  // Same value: fewer leading zeros first, so that only equal texts compare equal.
  return a.size() <=> b.size();
}

// Identifier by identifier: numeric by value, below alphanumeric, which compare as ASCII; when
// one list is a prefix of the other, the shorter ranks lower.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  while (true) {
    // This also settles absent metadata: an empty list ranks below any other, so 1.0.0 comes
    // before 1.0.0+1.
    if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
    const auto da = a.find('.'), db = b.find('.');
    const auto ia = a.substr(0, da), ib = b.substr(0, db);
    const bool na = all_digits(ia), nb = all_digits(ib);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      // By value "rc.2" precedes "rc.10"; as text it would follow.
      c = compare_digits(ia, ib);
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = ia.compare(ib) <=> 0;
    }
    if (c != 0) return c;
    a = da == std::string_view::npos ? std::string_view{} : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view{} : b.substr(db + 1);
  }
}

}  // namespace

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) out += '-' + pre;
  if (!build.empty()) out += '+' + build;
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

std::optional<SemVer> parse_semver(std::string_view text) {
  const auto p = scan(text);
  if (!p) return {};
  return SemVer{p->major, p->minor, p->patch, std::string(p->pre), std::string(p->build)};
}

const SemVer& app_semver() {
  // Initialised once, even with concurrent first calls. The dereference relies on the
  // static_assert above, which applies the same trim and scan to the same text.
  static const SemVer v = *parse_semver(trim(kText));
  return v;
}

}  // namespace sk::version
