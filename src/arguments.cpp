// Argument checks of the entry points: the kind and length of each R
// argument, group codes against their count, and 32-bit arithmetic on
// counts. Each raises an R error in the shape of the R functions' checks,
//   fn: 'arg' <what was found>; <what is expected>
// with the entry point's name and its C parameter's name. None is called
// once a C++ object with a destructor exists.
#include "vekra.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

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

// The entry points' words: their own name and the C parameter's, and where
// K came from (range).
void bad_code(const char* fn, const char* arg, const int* codes, int n, std::int64_t pos,
              int K, const char* range) {
    Caller who;
    snprintf(who.fn, sizeof who.fn, "%s", fn);
    who.codes = arg;
    who.K_from = nullptr;
    who.range = range;
    who.entry = true;
    bad_code(who, codes, n, pos, K);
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
    // "name()", cut to the buffer as snprintf would cut it (in the hot path
    // of small calls, where formatting costs more than the copy)
    const char* name = CHAR(STRING_ELT(names, 0));
    size_t k = 0;
    for (; name[k] != '\0' && k + 1 < sizeof who.fn; ++k) who.fn[k] = name[k];
    for (const char* tail = "()"; *tail != '\0' && k + 1 < sizeof who.fn; ++tail) who.fn[k++] = *tail;
    who.fn[k] = '\0';
    who.codes = CHAR(STRING_ELT(names, 1));
    who.K_from = len == 3 ? CHAR(STRING_ELT(names, 2)) : nullptr;
    who.range = nullptr;
    return who;
}

// The one reporter of invalid codes, as the R functions did: missing codes
// first, then codes beyond the length of the argument that gave K, then the
// first code out of range.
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
    if (K == kLargestCode && !who.entry) K = hi;
    if (who.K_from && hi > K) {
        Rf_error("%s: '%s' has %d elements but '%s' has codes up to %d; one element per group is "
                 "expected", who.fn, who.K_from, K, who.codes, hi);
    }
    Rf_error("%s: '%s'[%lld] is %d; group codes must lie in 1..%d%s", who.fn, who.codes,
             static_cast<long long>(pos + 1), codes[pos], K, who.range ? who.range : "");
}

void too_many_groups(const Caller& who, const int* codes, int n, std::int64_t pos) {
    std::int64_t missing = 0;
    for (int i = 0; i < n; ++i) missing += codes[i] == NA_INTEGER;
    if (missing > 0) {
        Rf_error("%s: '%s' has %lld missing values; group codes must be complete", who.fn,
                 who.codes, static_cast<long long>(missing));
    }
    Rf_error("%s: '%s'[%lld] is %d with %d observation%s; codes up to the number of observations "
             "are expected when the largest code gives the number of groups (give 'ngroups' for "
             "more groups)", who.fn, who.codes, static_cast<long long>(pos + 1), codes[pos], n,
             n == 1 ? "" : "s");
}

namespace {

// A level and its position, sorted by key (its CHARSXP, or its text in
// UTF-8) and then by position.
struct Level {
    const void* ptr;
    const char* text;
    int at;
};

const char* level_text(SEXP s) {
    if (s == NA_STRING) return nullptr;
    return Rf_getCharCE(s) == CE_BYTES ? CHAR(s) : Rf_translateCharUTF8(s);
}

int compare_text(const char* a, const char* b) {
    if (a == b) return 0;  // both NA
    if (!a) return -1;
    if (!b) return 1;
    return std::strcmp(a, b);
}

}  // namespace

void check_levels(SEXP codes, const Caller& who) {
    SEXP lev = Rf_getAttrib(codes, R_LevelsSymbol);
    if (lev == R_NilValue) return;
    if (TYPEOF(lev) != STRSXP) {
        Rf_error("%s: '%s' has levels that are %s; a factor's levels are character strings",
                 who.fn, who.codes, kind_of(lev).text);
    }
    const R_xlen_t K = XLENGTH(lev);
    if (K < 2) return;
    // Strings are cached: equal strings of one encoding are one CHARSXP, so
    // pointers decide unless the levels mix encodings; then their UTF-8 texts.
    const cetype_t first = Rf_getCharCE(STRING_ELT(lev, 0));
    bool mixed = false;
    for (R_xlen_t k = 1; k < K && !mixed; ++k) mixed = Rf_getCharCE(STRING_ELT(lev, k)) != first;
    Level small[16];  // POD, so the longjmp of an error skips no destructor
    Level* v = K <= 16 ? small
                       : reinterpret_cast<Level*>(R_alloc(static_cast<size_t>(K), sizeof(Level)));
    for (R_xlen_t k = 0; k < K; ++k) {
        SEXP s = STRING_ELT(lev, k);
        v[k] = Level{s, mixed ? level_text(s) : nullptr, static_cast<int>(k)};
    }
    auto key = [mixed](const Level& a, const Level& b) {
        return mixed ? compare_text(a.text, b.text) : (a.ptr < b.ptr ? -1 : a.ptr > b.ptr ? 1 : 0);
    };
    std::sort(v, v + K, [&key](const Level& a, const Level& b) {
        const int c = key(a, b);
        return c != 0 ? c < 0 : a.at < b.at;
    });
    // the first repeat by position, and the level it repeats
    int repeat = -1, original = -1;
    for (R_xlen_t k = 1; k < K; ++k) {
        if (key(v[k - 1], v[k]) == 0 && (repeat < 0 || v[k].at < repeat)) {
            repeat = v[k].at;
            R_xlen_t j = k - 1;
            while (j > 0 && key(v[j - 1], v[k]) == 0) --j;
            original = v[j].at;
        }
    }
    if (repeat >= 0) {
        SEXP s = STRING_ELT(lev, repeat);
        Rf_error("%s: '%s' has the level \"%s\" twice (levels %d and %d); a factor with unique "
                 "levels is expected", who.fn, who.codes, s == NA_STRING ? "NA" : Rf_translateChar(s),
                 original + 1, repeat + 1);
    }
}

const int* codes_arg(SEXP codes, std::int64_t n, const Caller& who, const char* why,
                     bool levels) {
    if (OBJECT(codes) && !Rf_inherits(codes, "factor")) {
        SEXP klass = Rf_getAttrib(codes, R_ClassSymbol);
        Rf_error("%s: '%s' is an object of class '%s'; a factor or integer group codes are expected",
                 who.fn, who.codes, Rf_translateChar(STRING_ELT(klass, 0)));
    }
    need_type(codes, INTSXP, who.fn, who.codes, "an integer vector");
    const R_xlen_t len = Rf_xlength(codes);
    if (len != n) {
        Rf_error("%s: '%s' has %lld elements; %s (%lld) is expected", who.fn, who.codes,
                 static_cast<long long>(len), why, static_cast<long long>(n));
    }
    if (levels) check_levels(codes, who);
    return INTEGER_RO(codes);
}

int groups_arg(SEXP ngroups, SEXP codes, Caller& who) {
    if (ngroups != R_NilValue) return count_scalar(ngroups, who.fn, "ngroups");
    if (!OBJECT(codes)) return kLargestCode;
    who.K_from = nullptr;  // the levels give K
    return Rf_length(Rf_getAttrib(codes, R_LevelsSymbol));
}

SEXP group_levels(SEXP codes, SEXP ngroups) {
    if (ngroups != R_NilValue || !OBJECT(codes)) return R_NilValue;
    return Rf_getAttrib(codes, R_LevelsSymbol);
}

void set_names(SEXP x, SEXP names) {
    if (names == R_NilValue) return;
    if (ATTRIB(names) != R_NilValue) {
        // names<- keeps the strings alone, as as.character() gives them
        const R_xlen_t K = XLENGTH(names);
        SEXP plain = Rf_protect(Rf_allocVector(STRSXP, K));
        for (R_xlen_t k = 0; k < K; ++k) SET_STRING_ELT(plain, k, STRING_ELT(names, k));
        Rf_setAttrib(x, R_NamesSymbol, plain);
        Rf_unprotect(1);
        return;
    }
    Rf_setAttrib(x, R_NamesSymbol, names);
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

const double* per_group_arg(SEXP x, int K, const char* fn, const char* arg) {
    need_type(x, REALSXP, fn, arg, "a double vector");
    const R_xlen_t len = Rf_xlength(x);
    if (len != K) {
        Rf_error("%s: '%s' has %lld elements; %d are expected (one per group)", fn, arg,
                 static_cast<long long>(len), K);
    }
    return REAL_RO(x);
}

bool flag_arg(SEXP x, const Caller& who, const char* arg) {
    if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL_RO(x)[0] == NA_LOGICAL) {
        if (OBJECT(x) && !Rf_isFactor(x)) {
            SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
            Rf_error("%s: '%s' is an object of class '%s'; TRUE or FALSE is expected", who.fn, arg,
                     Rf_translateChar(STRING_ELT(klass, 0)));
        }
        Rf_error("%s: '%s' is %s; TRUE or FALSE is expected", who.fn, arg, kind_of(x).text);
    }
    return LOGICAL_RO(x)[0] != 0;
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
