#pragma once
// Moves the rules of a document's own <style> elements into the style
// attributes of the elements they select, so that the message keeps its look
// once the sanitiser has removed the style sheets. Nothing is fetched.
//
// Declarations are merged by the cascade: importance, then the style
// attribute over the sheet, then specificity, then source order; "!important"
// is not written back. Properties with an HTML equivalent (background-color,
// text-align, vertical-align, width, height, float) are also written as that
// attribute where the element has none, for readers that ignore CSS.
#include <cstddef>

#include "lib/html/css.h"
#include "lib/html/document.h"

namespace lib::html {

struct InlineLimits {
  // Compound-selector tests allowed for the whole document; past it nothing
  // is inlined (the document stays as it was).
  size_t matchBudget = 4'000'000;
  css::SheetLimits sheet;
};

enum class InlineOutcome { Inlined, NoStyleSheet, BudgetExceeded };

InlineOutcome InlineStyles(Document& doc, const InlineLimits& limits = {});

}  // namespace lib::html
