/*
 * Maps result codes to their names with a switch; a value that matches no case reaches the last
 * return, so the result is never NULL.
 */
#include "result_name.h"

#include <vantor.h>

const char *result_name(int result)
{
    switch (result) {
    case VANTOR_OK:
        return "VANTOR_OK";
    case VANTOR_FAILED:
        return "VANTOR_FAILED";
    case VANTOR_SERVICE_ERROR_1:
        return "VANTOR_SERVICE_ERROR_1";
    case VANTOR_SERVICE_ERROR_2:
        return "VANTOR_SERVICE_ERROR_2";
    case VANTOR_SERVICE_ERROR_3:
        return "VANTOR_SERVICE_ERROR_3";
    case VANTOR_REJECTED:
        return "VANTOR_REJECTED";
    }
    return "VANTOR_UNKNOWN_RESULT";
}
