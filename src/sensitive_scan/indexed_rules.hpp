#pragma once
// The form of a rule text the rule engine can index. libyara finds where a
// regular expression may match through the literal bytes it must contain;
// an expression made only of classes (/\b\d{9}\b/) has none, so the engine
// tries it at every byte of every text, and fifteen such strings of the
// default rules cost the scan ten times its speed. `indexed_rule_text`
// gives each such expression the same language in a form the engine can
// index: its first required digit class, or small class of plain
// characters, is spelt as the alternation of its strings: one occurrence
// ([13] becomes (1|3)), or two where it repeats and its pairs are at most
// 100 (\d{9} becomes (00|01|...|99)\d{7}), so the engine looks at far
// fewer places. YARA groups never capture, so the matches are the same.
// An expression with a literal of its own, one with a top-level
// alternation and anything the rewrite does not read with certainty are
// left as written.
#include <string>
#include <string_view>

namespace halvoren::sensitive_scan {

// The rule text with every regular expression the engine could not index
// in its indexable form; the rest of the text byte for byte (the line of
// every token is kept).
std::string indexed_rule_text(std::string_view rule_text);

// One expression's body (between its slashes) in that form, or as given.
std::string indexed_expression(std::string_view body);

}  // namespace halvoren::sensitive_scan
