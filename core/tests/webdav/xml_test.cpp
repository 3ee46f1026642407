/*
 * Feeds literal request bodies to the PROPFIND, PROPPATCH and LOCK parsers and compares the parsed
 * values, or the HTTP status of the refusal. The last test covers the opposite direction, the
 * escaping of text written into answers. Names are compared as a namespace and a local name, so
 * the prefixes a client picks play no part. The tests share no state.
 */
#include "webdav/dav/xml.h"

#include <gtest/gtest.h>

namespace sk::webdav::dav {
namespace {

QName dav(std::string name) {
  return QName{"DAV:", std::move(name)};
}

// In the third case a:prop belongs to urn:other, so it is not the DAV: prop and its children x, y
// and z are not collected; only displayname under b:prop counts. The fourth uses the xml prefix,
// which XML binds without a declaration.
TEST(DavXmlPropfind, NamespacesAreResolvedWhateverThePrefix) {
  const struct {
    std::string_view body;
    std::vector<QName> props;
  } cases[] = {
      {R"(<D:propfind xmlns:D="DAV:"><D:prop><D:getetag/></D:prop></D:propfind>)",
       {dav("getetag")}},
      {R"(<propfind xmlns="DAV:"><prop><getetag/><x:color xmlns:x="urn:x"/></prop></propfind>)",
       {dav("getetag"), {"urn:x", "color"}}},
      // A prefix redeclared deeper down; the default namespace undone for one element.
      {R"(<a:propfind xmlns:a="DAV:" xmlns="urn:d"><a:prop xmlns:a="urn:other"><a:x/><y/>)"
       R"(<z xmlns=""/></a:prop><b:prop xmlns:b="DAV:"><b:displayname/></b:prop></a:propfind>)",
       {dav("displayname")}},
      {R"(<?xml version="1.0" encoding="utf-8"?>
          <!-- a comment -->
          <D:propfind xmlns:D="DAV:">
            <D:prop><D:quota-used-bytes/><xml:lang/></D:prop>
          </D:propfind>)",
       {dav("quota-used-bytes"), {"http://www.w3.org/XML/1998/namespace", "lang"}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_propfind(c.body);
    // Stops before the value is read, since a refusal holds none.
    ASSERT_TRUE(parsed) << c.body << ": " << parsed.error().reason;
    EXPECT_EQ(parsed->kind, PropfindBody::Kind::prop) << c.body;
    EXPECT_EQ(parsed->props, c.props) << c.body;
  }
}

TEST(DavXmlPropfind, Kinds) {
  // A body of nothing but white space counts as a request for all properties, not as malformed
  // XML.
  const auto empty = parse_propfind(" \r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, PropfindBody::Kind::all_prop);

  const auto names = parse_propfind(R"(<propfind xmlns="DAV:"><propname/></propfind>)");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->kind, PropfindBody::Kind::prop_name);

  // The unknown element in a foreign namespace is skipped, and the properties under include are
  // kept apart from props.
  const auto all =
      parse_propfind(R"(<propfind xmlns="DAV:" xmlns:e="urn:e"><allprop/><e:unknown/><include>)"
                     R"(<quota-used-bytes/></include></propfind>)");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, PropfindBody::Kind::all_prop);
  EXPECT_EQ(all->include, std::vector<QName>{dav("quota-used-bytes")});
}

TEST(DavXmlBodies, RefusalsSayWhy) {
  // Well-formed XML is not enough: the root must be propfind in DAV:, a prefix must be bound to a
  // non-empty namespace, and allprop excludes propname.
  const struct {
    std::string_view body;
    std::uint16_t status;
  } cases[] = {
      {"<D:propfind xmlns:D=\"DAV:\"><D:prop>", 400},  // unclosed
      {"not xml at all", 400},                         //
      {"<propfind><allprop/></propfind>", 400},        // no namespace
      {"<D:propfind xmlns:D=\"urn:not-dav\"/>", 400},  // wrong namespace
      {"<D:lockinfo xmlns:D=\"DAV:\"/>", 400},         // wrong root
      {"<q:propfind xmlns:D=\"DAV:\"/>", 400},         // unbound prefix
      {"<D:propfind xmlns:D=\"DAV:\"><D:prop><b:x xmlns:b=\"\"/></D:prop></D:propfind>", 400},
      {"<D:propfind xmlns:D=\"DAV:\"/><D:propfind xmlns:D=\"DAV:\"/>", 400},  // two roots
      {"<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:propname/></D:propfind>", 400},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_propfind(c.body);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_EQ(parsed.error().status, c.status) << c.body;
    EXPECT_FALSE(parsed.error().reason.empty());
  }
  // The padding alone is kMaxXmlBody bytes, so the tags push the body over the limit. It is
  // otherwise a valid allprop request, so only its size can cause the 413.
  const std::string big =
      "<propfind xmlns=\"DAV:\"><allprop/>" + std::string(kMaxXmlBody, ' ') + "</propfind>";
  EXPECT_EQ(parse_propfind(big).error().status, 413);
  EXPECT_EQ(parse_proppatch("<x/>").error().status, 400);
  // A set that names no property is refused, though its root and namespace are right.
  EXPECT_EQ(
      parse_proppatch(R"(<propertyupdate xmlns="DAV:"><set/></propertyupdate>)").error().status,
      400);
}

// WebDAV applies the instructions in document order, so sets and removes share one list instead of
// being grouped by kind.
TEST(DavXmlProppatch, SetAndRemoveInDocumentOrder) {
  const auto parsed = parse_proppatch(
      R"(<D:propertyupdate xmlns:D="DAV:" xmlns:Z="http://ns.example.com/z/">)"
      R"(<D:set><D:prop><Z:Author>Jim</Z:Author><Z:Title>t</Z:Title></D:prop></D:set>)"
      R"(<D:remove><D:prop><Z:Copyright-Owner/></D:prop></D:remove>)"
      R"(<D:set><D:prop><D:displayname>x</D:displayname></D:prop></D:set>)"
      R"(</D:propertyupdate>)");
  ASSERT_TRUE(parsed) << parsed.error().reason;
  // Two names from the first set, one from the remove and one from the last set make four; the
  // indexing below relies on it.
  ASSERT_EQ(parsed->changes.size(), 4u);
  const std::string z = "http://ns.example.com/z/";
  EXPECT_EQ(parsed->changes[0].name, (QName{z, "Author"}));
  EXPECT_FALSE(parsed->changes[0].remove);
  EXPECT_EQ(parsed->changes[1].name, (QName{z, "Title"}));
  EXPECT_EQ(parsed->changes[2].name, (QName{z, "Copyright-Owner"}));
  EXPECT_TRUE(parsed->changes[2].remove);
  EXPECT_EQ(parsed->changes[3].name, dav("displayname"));
}

TEST(DavXmlLockinfo, ScopeAndOwner) {
  // The spaces inside href are there to be trimmed from the parsed owner.
  const auto exclusive = parse_lockinfo(
      R"(<?xml version="1.0" encoding="utf-8" ?><D:lockinfo xmlns:D='DAV:'>)"
      R"(<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>)"
      R"(<D:owner><D:href> http://example.org/~ejw/contact.html </D:href></D:owner></D:lockinfo>)");
  ASSERT_TRUE(exclusive) << exclusive.error().reason;
  EXPECT_TRUE(exclusive->exclusive);
  EXPECT_EQ(exclusive->owner_href, "http://example.org/~ejw/contact.html");

  // An owner given as plain text leaves owner_href empty and arrives in owner_text with its entity
  // decoded, &amp; as &.
  const auto shared = parse_lockinfo(
      R"(<lockinfo xmlns="DAV:"><lockscope><shared/></lockscope><locktype><write/></locktype>)"
      R"(<owner>Финдер &amp; co</owner></lockinfo>)");
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->exclusive);
  EXPECT_FALSE(shared->owner_href);
  EXPECT_EQ(shared->owner_text, "Финдер & co");

  // A lock type without a scope is refused; exclusive is not assumed.
  EXPECT_FALSE(
      parse_lockinfo(R"(<lockinfo xmlns="DAV:"><locktype><write/></locktype></lockinfo>)"));
  // Unlike PROPFIND, an empty body has no default meaning here.
  EXPECT_FALSE(parse_lockinfo(""));
}

TEST(DavXmlEscaping, AnswersStayWellFormed) {
  // Bytes that XML cannot carry become U+FFFD, written EF BF BD. In "\xC3( " the C3 opens a
  // two-byte sequence that "(" cannot complete, so only C3 is replaced and "(" stays. The explicit
  // length of 5 keeps the text after the NUL, where a plain literal would end. Tab, line feed and
  // the single quote pass unchanged.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c'"},
      {"Отчёт\t\n", "Отчёт\t\n"},
      {std::string_view("x\0y\x01z", 5), "x\xEF\xBF\xBDy\xEF\xBF\xBDz"},
      {"bad \xC3( \xFF", "bad \xEF\xBF\xBD( \xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE
  };
  for (const auto& c : cases) {
    // Text already in the output must stay as it is: this "<" is markup, and only the appended
    // part is escaped.
    std::string out = "<";
    append_escaped(out, c.in);
    EXPECT_EQ(out, "<" + std::string(c.out)) << c.in;
  }
}

}  // namespace
}  // namespace sk::webdav::dav
