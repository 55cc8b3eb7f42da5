// Numbers and JSON as every output of the tool writes them.
#ifndef KELVORA_CLI_NUMBER_TEXT_H
#define KELVORA_CLI_NUMBER_TEXT_H

#include <string>

#include <nlohmann/json.hpp>

namespace cli {

// Members keep the order they were added in, as users read them.
using Json = nlohmann::ordered_json;

// The JSON text of `value`, indented by `indent` spaces per level or on one
// line (-1). Numbers are the shortest text that reads back as the same
// double; non-finite ones are null. Bytes of a text that are not UTF-8 (a
// file name) become U+FFFD rather than failing the run.
std::string jsonText(const Json& value, int indent = -1);

// An object as the tool prints it for a reader: one member per line, each
// value on one line, except that the objects of an array (the variogram's
// classes) get a line each. Anything else as jsonText(value).
std::string jsonMembersPerLine(const Json& value);

// A count the library hands over as a double (pair counts): a JSON integer
// when it is a whole number a double holds exactly, so readers that type
// counts as integers get one; otherwise the number itself.
Json countJson(double count);

// A number for a table file: the same digits as in the JSON outputs, so a
// CSV row and a JSON line of one run agree to the last bit; "" when not
// finite.
std::string shortestText(double value);

// A number with `decimals` decimals for the terminal; "n/a" or "inf" when
// not finite.
std::string fixedText(double value, int decimals);

}  // namespace cli

#endif
