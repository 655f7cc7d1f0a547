// Argument checks of the entry points: the kind and length of each R
// argument, group codes against their count, and 32-bit arithmetic on
// counts. Each raises an R error in the shape of the R functions' checks,
//   fn: 'arg' <what was found>; <what is expected>
// with the entry point's name and its C parameter's name. None is called
// once a C++ object with a destructor exists.
#include "vekra.h"

#include <climits>
#include <cstdio>

namespace vekra {

namespace {

// The kind of x in the R functions' words: "NULL", "a factor", or an article,
// the type and "matrix" or "vector" ("an integer vector", "a double matrix").
struct Kind {
    char text[64];
};

Kind kind_of(SEXP x) {
    Kind k;
    if (x == R_NilValue) {
        snprintf(k.text, sizeof k.text, "NULL");
    } else if (Rf_isFactor(x)) {
        snprintf(k.text, sizeof k.text, "a factor");
    } else {
        const int type = TYPEOF(x);
        snprintf(k.text, sizeof k.text, "%s %s %s",
                 type == INTSXP || type == EXPRSXP ? "an" : "a", Rf_type2char(type),
                 Rf_isMatrix(x) ? "matrix" : "vector");
    }
    return k;
}

void need_type(SEXP x, int type, const char* fn, const char* arg, const char* expected) {
    if (TYPEOF(x) != type) {
        Rf_error("%s: '%s' is %s; %s is expected", fn, arg, kind_of(x).text, expected);
    }
}

void need_length(SEXP x, std::int64_t need, const char* fn, const char* arg,
                 const char* why) {
    const R_xlen_t len = Rf_xlength(x);
    if (len < need) {
        Rf_error("%s: '%s' has %lld elements; at least %lld are expected (%s)", fn, arg,
                 static_cast<long long>(len), static_cast<long long>(need), why);
    }
}

// Element 0 of a scalar of the given type; further elements are ignored.
void need_scalar(SEXP x, int type, const char* fn, const char* arg, const char* expected) {
    if (TYPEOF(x) != type || Rf_xlength(x) < 1) {
        Rf_error("%s: '%s' is %s of length %lld; %s is expected", fn, arg, kind_of(x).text,
                 static_cast<long long>(Rf_xlength(x)), expected);
    }
}

int fit_int(std::int64_t value, const char* fn, const char* what, const char* expected) {
    if (value > INT_MAX || value < INT_MIN) {
        Rf_error("%s: %s is %lld; %s", fn, what, static_cast<long long>(value), expected);
    }
    return static_cast<int>(value);
}

}  // namespace

int length_of(SEXP x, const char* fn, const char* arg) {
    const R_xlen_t len = Rf_xlength(x);
    if (len > INT_MAX) {
        Rf_error("%s: '%s' has %lld elements; at most %d are expected (counts are 32-bit)",
                 fn, arg, static_cast<long long>(len), INT_MAX);
    }
    return static_cast<int>(len);
}

const double* real_arg(SEXP x, std::int64_t need, const char* fn, const char* arg,
                       const char* why) {
    need_type(x, REALSXP, fn, arg, "a double vector");
    need_length(x, need, fn, arg, why);
    return REAL_RO(x);
}

const int* int_arg(SEXP x, std::int64_t need, const char* fn, const char* arg,
                   const char* why) {
    need_type(x, INTSXP, fn, arg, "an integer vector");
    need_length(x, need, fn, arg, why);
    return INTEGER_RO(x);
}

double real_scalar(SEXP x, const char* fn, const char* arg) {
    need_scalar(x, REALSXP, fn, arg, "a double scalar");
    return REAL_RO(x)[0];
}

int int_scalar(SEXP x, const char* fn, const char* arg) {
    need_scalar(x, INTSXP, fn, arg, "an integer scalar");
    return INTEGER_RO(x)[0];
}

int count_scalar(SEXP x, const char* fn, const char* arg) {
    const int value = int_scalar(x, fn, arg);
    if (value == NA_INTEGER) Rf_error("%s: '%s' is missing; a count is expected", fn, arg);
    if (value < 0) Rf_error("%s: '%s' is %d; a count cannot be negative", fn, arg, value);
    return value;
}

// R does not validate a dim attribute read from a file: it may claim more
// elements than the vector holds, or more than two dimensions.
void real_matrix_dims(SEXP x, const char* fn, const char* arg, int* nrow, int* ncol) {
    need_type(x, REALSXP, fn, arg, "a double matrix");
    const int len = length_of(x, fn, arg);
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (dim == R_NilValue) {
        *nrow = len;
        *ncol = 1;
        return;
    }
    const int rank = TYPEOF(dim) == INTSXP ? Rf_length(dim) : 0;
    if (rank != 1 && rank != 2) {
        Rf_error("%s: '%s' has %d dimensions; a matrix is expected", fn, arg, Rf_length(dim));
    }
    const int* d = INTEGER_RO(dim);
    const int nc = rank == 2 ? d[1] : 1;
    if (static_cast<std::int64_t>(d[0]) * nc != len || d[0] < 0 || nc < 0) {
        Rf_error("%s: '%s' claims %d x %d elements but holds %d; a matrix whose dim matches its "
                 "data is expected", fn, arg, d[0], nc, len);
    }
    *nrow = d[0];
    *ncol = nc;
}

void need_groups(int K, int least, const char* fn, const char* arg) {
    if (K < least) {
        Rf_error("%s: '%s' is %d; at least %s needed", fn, arg, K,
                 least == 1 ? "one group is" : "two groups are");
    }
}

// Missing codes are reported before codes out of range, as the R functions do.
void bad_code(const char* fn, const char* arg, const int* codes, int n, std::int64_t pos,
              int K, const char* range) {
    std::int64_t missing = 0;
    for (int i = 0; i < n; ++i) missing += codes[i] == NA_INTEGER;
    if (missing > 0) {
        Rf_error("%s: '%s' has %lld missing values; group codes must be complete", fn, arg,
                 static_cast<long long>(missing));
    }
    Rf_error("%s: '%s'[%lld] is %d; group codes must lie in 1..%d%s", fn, arg,
             static_cast<long long>(pos + 1), codes[pos], K, range ? range : "");
}

// ---------------------------------------------------------------------------
// The R interface's routines

Caller caller_arg(SEXP names, const char* routine) {
    const int len = TYPEOF(names) == STRSXP ? Rf_length(names) : 0;
    if (len < 2 || len > 3) {
        Rf_error("%s: 'caller' is %s of length %lld; c(function, codes argument[, K_from]) is "
                 "expected", routine, kind_of(names).text,
                 static_cast<long long>(Rf_xlength(names)));
    }
    for (int i = 0; i < len; ++i) {
        if (STRING_ELT(names, i) == NA_STRING) {
            Rf_error("%s: 'caller'[%d] is NA; names are expected", routine, i + 1);
        }
    }
    Caller who;
    snprintf(who.fn, sizeof who.fn, "%s()", CHAR(STRING_ELT(names, 0)));
    who.codes = CHAR(STRING_ELT(names, 1));
    who.K_from = len == 3 ? CHAR(STRING_ELT(names, 2)) : nullptr;
    return who;
}

// As the R functions did: missing codes first, then codes beyond the length
// of the argument that gave K, then the first code out of range.
void bad_code(const Caller& who, const int* codes, int n, std::int64_t pos, int K) {
    std::int64_t missing = 0;
    int hi = 0;
    for (int i = 0; i < n; ++i) {
        missing += codes[i] == NA_INTEGER;
        if (codes[i] > hi) hi = codes[i];
    }
    if (missing > 0) {
        Rf_error("%s: '%s' has %lld missing values; group codes must be complete", who.fn,
                 who.codes, static_cast<long long>(missing));
    }
    if (K == kLargestCode) K = hi;
    if (who.K_from && hi > K) {
        Rf_error("%s: '%s' has %d elements but '%s' has codes up to %d; one element per group is "
                 "expected", who.fn, who.K_from, K, who.codes, hi);
    }
    Rf_error("%s: '%s'[%lld] is %d; group codes must lie in 1..%d", who.fn, who.codes,
             static_cast<long long>(pos + 1), codes[pos], K);
}

int groups_arg(SEXP ngroups, const Caller& who) {
    return ngroups == R_NilValue ? kLargestCode : count_scalar(ngroups, who.fn, "ngroups");
}

const int* sizes_arg(SEXP sizes, int K, const Caller& who) {
    if (sizes == R_NilValue) return nullptr;
    const int* s = int_arg(sizes, K, who.fn, "sizes", "one per group");
    std::int64_t missing = 0;
    int negative = -1;
    for (int k = 0; k < K; ++k) {
        missing += s[k] == NA_INTEGER;
        if (s[k] < 0 && s[k] != NA_INTEGER && negative < 0) negative = k;
    }
    if (missing > 0) {
        Rf_error("%s: 'sizes' has %lld missing values; group sizes must be complete", who.fn,
                 static_cast<long long>(missing));
    }
    if (negative >= 0) {
        Rf_error("%s: 'sizes'[%d] is %d; a group size cannot be negative", who.fn, negative + 1,
                 s[negative]);
    }
    return s;
}

int threads_arg(SEXP threads, const char* fn) { return int_scalar(threads, fn, "threads"); }

void check_cells(int K, int p, const Caller& who, const char* arg) {
    if (static_cast<std::int64_t>(K) * p > INT_MAX) {
        Rf_error("%s: '%s' has %d columns and there are %d groups; at most 2^31 - 1 "
                 "group-by-column cells are supported", who.fn, arg, p, K);
    }
}

int checked_mul(int a, int b, const char* fn, const char* what, const char* expected) {
    return fit_int(static_cast<std::int64_t>(a) * b, fn, what, expected);
}

int checked_sub(int a, int b, const char* fn, const char* what, const char* expected) {
    return fit_int(static_cast<std::int64_t>(a) - b, fn, what, expected);
}

}  // namespace vekra
