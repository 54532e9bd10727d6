// The tag scanner and its text pool.
#include "html_parser/html_parser.h"
