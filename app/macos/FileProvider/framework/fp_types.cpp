/*
 * Maps file names to content types through a fixed table, and builds Error values for the
 * framework's and the POSIX domain.
 */
#include "fp_types.h"

#include <algorithm>
#include <map>
#include <system_error>

namespace fp {

std::string contentTypeForFilename(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {"txt", "public.plain-text"},
      {"md", "net.daringfireball.markdown"},
      {"csv", "public.comma-separated-values-text"},
      {"json", "public.json"},
      {"xml", "public.xml"},
      {"html", "public.html"},
      {"htm", "public.html"},
      {"pdf", "com.adobe.pdf"},
      {"png", "public.png"},
      {"jpg", "public.jpeg"},
      {"jpeg", "public.jpeg"},
      {"gif", "com.compuserve.gif"},
      {"zip", "public.zip-archive"},
      {"doc", "com.microsoft.word.doc"},
      {"docx", "org.openxmlformats.wordprocessingml.document"},
      {"xls", "com.microsoft.excel.xls"},
      {"xlsx", "org.openxmlformats.spreadsheetml.sheet"},
      {"pptx", "org.openxmlformats.presentationml.presentation"},
      {"mp3", "public.mp3"},
      {"mp4", "public.mpeg-4"},
  };
  // Only the last dot counts: "a.tar.gz" looks up "gz", which is not in the table, and gives
  // kDataType. So do "name", ".txt" and "name.", which have no extension here.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return kDataType;
  std::string ext = name.substr(dot + 1);
  // Lowers ASCII letters only, whatever the locale, so "photo.JPG" finds "jpg".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  const auto found = kTypes.find(ext);
  return found == kTypes.end() ? kDataType : found->second;
}

Error fileProviderError(long code, std::string description) {
  return Error{kErrorDomain, code, std::move(description)};
}

// The generic category takes errno values, so its message is the text for that errno.
Error posixError(int errnum) {
  return Error{kPosixErrorDomain, errnum,
               std::error_code(errnum, std::generic_category()).message()};
}

}  // namespace fp
