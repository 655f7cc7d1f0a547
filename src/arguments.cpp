// Argument checks of the entry points: the kind and length of each R
// argument, group codes against their count, and 32-bit arithmetic on
// counts. Each raises an R error that names the entry point and the
// argument; none is called once a C++ object with a destructor exists.
#include "vekra.h"

#include <climits>
#include <cstdio>

namespace vekra {

static const char* kind_name(SEXP x) { return Rf_type2char(TYPEOF(x)); }

int length_of(SEXP x) {
    const R_xlen_t len = Rf_xlength(x);
    if (len > INT_MAX) {
        Rf_error("vekra: a vector of %lld elements is longer than the 32-bit counts "
                 "of this library allow (at most %d)",
                 static_cast<long long>(len), INT_MAX);
    }
    return static_cast<int>(len);
}

static void need_length(SEXP x, std::int64_t need, const char* fn, const char* arg,
                        const char* why) {
    const R_xlen_t len = Rf_xlength(x);
    if (len < need) {
        Rf_error("%s: '%s' has %lld elements but %lld are needed (%s)", fn, arg,
                 static_cast<long long>(len), static_cast<long long>(need),
                 why ? why : "");
    }
}

const double* real_arg(SEXP x, std::int64_t need, const char* fn, const char* arg,
                       const char* why) {
    if (TYPEOF(x) != REALSXP) {
        Rf_error("%s: '%s' must be a double vector, not %s", fn, arg, kind_name(x));
    }
    need_length(x, need, fn, arg, why);
    return REAL(x);
}

const int* int_arg(SEXP x, std::int64_t need, const char* fn, const char* arg,
                   const char* why) {
    if (TYPEOF(x) != INTSXP) {
        Rf_error("%s: '%s' must be an integer vector, not %s", fn, arg, kind_name(x));
    }
    need_length(x, need, fn, arg, why);
    return INTEGER(x);
}

double real_scalar(SEXP x, const char* fn, const char* arg) {
    if (TYPEOF(x) != REALSXP) {
        Rf_error("%s: '%s' must be a double scalar, not %s", fn, arg, kind_name(x));
    }
    if (Rf_xlength(x) < 1) Rf_error("%s: '%s' is empty; a double scalar is needed", fn, arg);
    return REAL(x)[0];
}

int int_scalar(SEXP x, const char* fn, const char* arg) {
    if (TYPEOF(x) != INTSXP) {
        Rf_error("%s: '%s' must be an integer scalar, not %s", fn, arg, kind_name(x));
    }
    if (Rf_xlength(x) < 1) Rf_error("%s: '%s' is empty; an integer scalar is needed", fn, arg);
    return INTEGER(x)[0];
}

int count_scalar(SEXP x, const char* fn, const char* arg) {
    const int value = int_scalar(x, fn, arg);
    if (value == NA_INTEGER) Rf_error("%s: '%s' is NA; a count is needed", fn, arg);
    if (value < 0) Rf_error("%s: '%s' is %d; a count cannot be negative", fn, arg, value);
    return value;
}

void real_matrix_dims(SEXP x, const char* fn, const char* arg, int* nrow, int* ncol) {
    if (TYPEOF(x) != REALSXP) {
        Rf_error("%s: '%s' must be a double matrix, not %s", fn, arg, kind_name(x));
    }
    length_of(x);
    *nrow = Rf_nrows(x);
    *ncol = Rf_ncols(x);
}

void need_groups(int K, int least, const char* fn, const char* arg) {
    if (K < least) {
        Rf_error("%s: '%s' is %d; at least %s needed", fn, arg, K,
                 least == 1 ? "one group is" : "two groups are");
    }
}

void bad_code(const char* fn, const char* arg, const int* codes, std::int64_t pos, int K,
              const char* range) {
    const int code = codes[pos];
    char shown[16];
    if (code == NA_INTEGER) {
        snprintf(shown, sizeof shown, "NA");
    } else {
        snprintf(shown, sizeof shown, "%d", code);
    }
    if (K < 1) {
        Rf_error("%s: '%s'[%lld] is %s, but there are no groups (%d)%s", fn, arg,
                 static_cast<long long>(pos + 1), shown, K, range ? range : "");
    }
    Rf_error("%s: '%s'[%lld] is %s; group codes must lie in 1..%d%s", fn, arg,
             static_cast<long long>(pos + 1), shown, K, range ? range : "");
}

int checked_mul(int a, int b, const char* fn, const char* what) {
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    if (product > INT_MAX || product < INT_MIN) {
        Rf_error("%s: %s = %lld does not fit in a 32-bit integer", fn, what,
                 static_cast<long long>(product));
    }
    return static_cast<int>(product);
}

int checked_sub(int a, int b, const char* fn, const char* what) {
    const std::int64_t difference = static_cast<std::int64_t>(a) - b;
    if (difference > INT_MAX || difference < INT_MIN) {
        Rf_error("%s: %s = %lld does not fit in a 32-bit integer", fn, what,
                 static_cast<long long>(difference));
    }
    return static_cast<int>(difference);
}

}  // namespace vekra
