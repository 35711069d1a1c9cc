// Renders a numeric cell value as text under its number format, the way a reader of the sheet
// sees it: date formats give YYYY-MM-DD, digit formats pad and fix decimals, sections are chosen
// by sign or by their conditions, and the General format gives at most 15 significant digits,
// written out in full (no exponent).
#pragma once

#include <string>
#include <string_view>

namespace tovana::xlsx {

// The built-in format code of a number format id, or empty when the id has none (General).
std::string_view builtinFormatCode(int id);

// `value` is the cell's stored text (xsd:double). A value that is not a number is returned as is.
std::string renderNumber(std::string_view value, std::string_view formatCode, bool date1904);

// A number as the General format shows it in a column wide enough: whole numbers up to 2^53
// digit for digit, others rounded to 15 significant digits, trailing zeros dropped, no exponent.
std::string generalNumber(double x);

// The stored number written out in plain decimal notation with trailing fraction zeros removed
// ("1.5E+3" -> "1500", "31160.0" -> "31160"); empty when the text is not a decimal number.
std::string plainDecimal(std::string_view value);

// The calendar date of a serial day number as a spreadsheet shows it; empty when out of range.
std::string serialToDateText(double serial, bool date1904);

}  // namespace tovana::xlsx
