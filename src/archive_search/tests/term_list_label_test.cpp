// The label of a loaded term list counts its terms in the right form.
#include <gtest/gtest.h>

#include "src/archive_search/keyword_input.hpp"

namespace halvoren::archive_search {
namespace {

TEST(TermListLabel, OneTermAndSeveral) {
  TermList one;
  one.name = "one.txt";
  one.entries = {"alpha"};
  EXPECT_EQ(term_list_label(one), "1 term from one.txt");
  TermList three = one;
  three.name = "three.txt";
  three.entries = {"alpha", "beta", "gamma"};
  EXPECT_EQ(term_list_label(three), "3 terms from three.txt");
  KeywordInput in;
  in.text = "  zebra ";
  in.term_list = one;
  EXPECT_EQ(term_list_summary(in), "zebra + 1 term from one.txt");
}

}  // namespace
}  // namespace halvoren::archive_search
