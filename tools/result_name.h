// The names that callers know libvantor's result codes by.
#ifndef VANTOR_TOOLS_RESULT_NAME_H
#define VANTOR_TOOLS_RESULT_NAME_H

// "VANTOR_OK" to "VANTOR_REJECTED"; "VANTOR_UNKNOWN_RESULT" for a value the
// library does not define. The text is static.
const char *result_name(int result);

#endif
