// The layout of the module's method docstrings as Python shows them:
// summary and headings 16 blanks in, entries 20, a continuation 31, ending
// in a line break and 13 blanks.
#pragma once

#define ORVIK_DOC_16 "                "
#define ORVIK_DOC_20 "                    "
#define ORVIK_DOC_END "\n             "
#define ORVIK_DOC(summary) "\n" ORVIK_DOC_16 summary
#define ORVIK_TEXT(text) "\n" ORVIK_DOC_16 text
#define ORVIK_ARGS "\n\n" ORVIK_DOC_16 "Args:"
#define ORVIK_ARG(text) "\n" ORVIK_DOC_20 text
#define ORVIK_RETURNS(text) "\n\n" ORVIK_DOC_16 "Returns:\n" ORVIK_DOC_20 text
#define ORVIK_RAISES "\n\n" ORVIK_DOC_16 "Raises:"
