# Arguments are only read: every .Call entry point leaves each argument as it
# was, and a compact integer sequence (ALTREP, whose data R materializes on
# first access) gives the same bits as the same codes held as plain integers.

set.seed(11)
n <- 40L
y <- rnorm(n) * 10^sample(-2:2, n, replace = TRUE)
w <- rexp(n) + 0.1
seq_codes <- seq_len(n)                 # compact: K = n groups, one row each
plain_codes <- seq_codes + 0L        # the same values in an ordinary vector
X <- matrix(rnorm(n * 3), n, 3)
B <- matrix(rnorm(n * 3), n, 3)
v <- rexp(n) + 0.1
P <- matrix(rnorm((n - 1) * 2), n - 1, 2)
Q <- rnorm((n - 1) * 2)
who <- c("arguments", "g")

# name, arguments with the codes marked as the string "codes"
cases <- list(
  list("sumweight", list(w, "codes", n)),
  list("w2", list(y, "codes", n)),
  list("Wymean", list(y, "codes", n, v)),
  list("Yresid", list(y, v, "codes")),
  list("resid", list(y, "codes", v)),
  list("fittedvalue", list(y, v, "codes")),
  list("Wyresid", list(y, "codes", n, w)),
  list("Anovamean", list(y, "codes", n, 1L)),
  list("UAnovamean", list(y, v, n, "codes")),
  list("Bresid", list(X, B, "codes")),
  list("HuberWeight", list(y)),
  list("TukeyWeight", list(y, 0.5, 4.685)),
  list("Huberscale", list(y, 2L, 1, 1.5)),
  list("Tukeyscale", list(y, 2L, 1, 1.548)),
  list("Robustobj", list(y, 1, 1.5, 1L)),
  list("Robustvar", list(y, 2L, 1.5, 1, 2L)),
  list("score", list(X, w, y)),
  list("Hessian", list(X, w, y)),
  list("scoreR", list(X, w, y, 1L)),
  list("HessianR", list(X, w, y, 2L)),
  list("betavar", list(P, Q, v, n)),
  list("Rbetavar", list(P, Q, v[-1])),
  list("TSbetavar", list(P, Q, v, n)),
  list("sumweight_call", list(w, "codes", NULL, who)),
  list("w2_call", list(y, "codes", n, who)),
  list("Wymean_call", list(y, "codes", n, v, who)),
  list("ymean_call", list(y, "codes", NULL, NULL, who)),
  list("ymean1_call", list(y, "codes", n, rep(1L, n), who)),
  list("resid_call", list(y, "codes", v, who)),
  list("fittedvalue_call", list(y, v, "codes", who)),
  list("Wyresid_call", list(y, "codes", NULL, w, who)),
  list("Anovamean_call", list(y, "codes", NULL, NULL, who)),
  list("UAnovamean_call", list(y, v, n, "codes", who)),
  list("bmean_call", list(X, "codes", NULL, NULL, TRUE, who, 2L)),
  list("Wbmean_call", list(X, "codes", n, w, who, 2L)),
  list("Bresid_call", list(X, B, "codes", who, 2L)),
  list("Anovabmean_call", list(X, "codes", n, 1L, who, 2L)),
  list("UAnovabmean_call", list(X, "codes", n, v, who, 2L)),
  list("block_rss_call", list(X, "codes", B, who, 2L)),
  list("bmean_rows_call", list(t(X), "codes", n, NULL, who, 2L)),
  list("block_rss_rows_call", list(t(X), "codes", B, who, 2L)),
  list("precision_effects_of_means_call", list(B, abs(B), 2L))
)

with_codes <- function(args, codes) {
  lapply(args, function(a) if (identical(a, "codes")) codes else a)
}

test_that("no .Call entry point modifies its arguments", {
  for (case in cases) {
    args <- with_codes(case[[2]], plain_codes)
    before <- lapply(args, function(a) serialize(a, NULL))
    do.call(call_Call, c(case[[1]], args))
    after <- lapply(args, function(a) serialize(a, NULL))
    expect_identical(after, before, label = case[[1]])
  }
})

test_that("codes as a compact integer sequence give the bits of plain codes", {
  for (case in Filter(function(cs) any(vapply(cs[[2]], identical, NA, "codes")), cases)) {
    from_seq <- do.call(call_Call, c(case[[1]], with_codes(case[[2]], seq_codes)))
    from_plain <- do.call(call_Call, c(case[[1]], with_codes(case[[2]], plain_codes)))
    if (is.list(from_plain)) {
      for (i in seq_along(from_plain)) expect_bits(from_seq[[i]], from_plain[[i]], label = case[[1]])
    } else {
      expect_bits(from_seq, from_plain, label = case[[1]])
    }
  }
})
