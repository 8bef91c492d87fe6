#pragma once

#include <cstddef>
#include <string>

namespace WebServer {

// The value of a hexadecimal digit, or -1.
int hexValue(char c);

// Decodes %XX escapes (a malformed escape stays as it is) and, for form
// values, '+' into a blank.
std::string percentDecode(const char* text, size_t length, bool plusIsBlank);

// An absolute-form target ("http://host/path?query") as the origin form of
// its path and query; any other target as it is.
std::string originForm(const std::string& target);

// Whether a request target may reach a handler: no NUL escaped in its path,
// which would end that path early, and the authority form ("host:port") only
// with CONNECT or OPTIONS and the asterisk form only with OPTIONS, the
// methods they belong to.
bool isServableTarget(const std::string& target, const char* method);

// The path a handler sees: decoded, cut at the first NUL, duplicate slashes
// and dot segments removed, a trailing slash kept. An absolute path can no
// longer climb above "/".
std::string normalisePath(const char* rawPath, size_t length);

// The decoded value of the first name=value pair of a form-encoded text whose
// name equals `name` in any letter case; false when there is none.
bool findVariable(const char* data, size_t length, const char* name, std::string* value);

} // namespace WebServer
