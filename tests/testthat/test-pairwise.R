# Pairwise comparisons: Games-Howell against rstatix, unadjusted rows
# against t.test(), Holm and Bonferroni against p.adjust() and Bonferroni t
# intervals, the pairs and their order, robust and many-response fits, and
# bad input.

designs <- local({
  set.seed(31)
  sim <- function(n, sd, shift) {
    g <- factor(rep(sprintf("g%d", seq_along(n)), times = n))
    data.frame(y = rnorm(length(g), shift[g], sd[g]), g = g)
  }
  list(
    InsectSprays = list(data = InsectSprays, y = "count", g = "spray"),
    chickwts = list(data = chickwts, y = "weight", g = "feed"),
    unequal = list(data = sim(c(3, 5, 8, 20), c(1, 4, 0.5, 2), c(0, 1, 3, 3)), y = "y", g = "g"),
    two = list(data = sim(c(2, 6), c(1, 5), c(0, 2)), y = "y", g = "g")
  )
})

fit_of <- function(d, ...) fit_group_effects(d$data[[d$y]], d$data[[d$g]], ...)

test_that("Games-Howell equals rstatix::games_howell_test() (its estimates are group2 - group1)", {
  skip_if_not_installed("rstatix")
  for (nm in names(designs)) {
    d <- designs[[nm]]
    for (level in c(0.95, 0.9)) {
      ref <- as.data.frame(rstatix::games_howell_test(d$data, stats::as.formula(paste(d$y, "~", d$g)),
                                                      conf.level = level, detailed = TRUE))
      got <- pairwise(fit_of(d), level = level)
      K <- nlevels(d$data[[d$g]])
      info <- paste(nm, level)
      expect_identical(got$contrast, paste(ref$group1, "-", ref$group2), info = info)
      expect_equal(got$estimate, -ref$estimate, tolerance = 1e-10, info = info)
      expect_equal(got$conf.low, -ref$conf.high, tolerance = 1e-6, info = info)
      expect_equal(got$conf.high, -ref$conf.low, tolerance = 1e-6, info = info)
      expect_equal(got$df, ref$df, tolerance = 1e-10, info = info)
      expect_equal(abs(got$statistic), ref$statistic, tolerance = 1e-10, info = info)
      # rstatix rounds its p-values: check against the studentized range
      # directly, and against the rounded values to their precision
      expect_equal(got$p.value, ptukey(ref$statistic * sqrt(2), K, ref$df, lower.tail = FALSE),
                   tolerance = 1e-10, info = info)
      expect_true(all(abs(got$p.value - ref$p.adj) <= pmax(5e-4, 5e-3 * ref$p.adj)), info = info)
    }
  }
})

test_that("unadjusted comparisons are t.test(var.equal = FALSE) of each pair, and Holm and Bonferroni adjust them", {
  for (nm in names(designs)) {
    d <- designs[[nm]]
    fit <- fit_of(d)
    # the variances of Welch's test are those of the means, whatever 'variance'
    fits <- list(fit, fit_of(d, variance = "ml"), local({f <- fit; f$welch_var <- NULL; f}))
    lev <- levels(d$data[[d$g]])
    for (ref_level in list(NULL, lev[2])) {
      pairs <- if (is.null(ref_level)) t(combn(lev, 2)) else cbind(setdiff(lev, ref_level), ref_level)
      m <- nrow(pairs)
      for (level in c(0.95, 0.8)) {
        tt <- lapply(seq_len(m), function(i) {
          x <- d$data[[d$y]][d$data[[d$g]] == pairs[i, 1]]
          y <- d$data[[d$y]][d$data[[d$g]] == pairs[i, 2]]
          list(plain = t.test(x, y, conf.level = level), bonf = t.test(x, y, conf.level = 1 - (1 - level) / m))
        })
        plain <- function(f) vapply(tt, function(r) unname(f(r$plain)), 0)
        info <- paste(nm, level, if (is.null(ref_level)) "all pairs" else "against a reference")
        for (f in fits) {
          got <- pairwise(f, adjust = "none", ref = ref_level, level = level)
          expect_identical(got$contrast, paste(pairs[, 1], "-", pairs[, 2]), info = info)
          expect_equal(got$estimate, plain(function(r) r$estimate[1] - r$estimate[2]), tolerance = 1e-10, info = info)
          expect_equal(got$statistic, plain(function(r) r$statistic), tolerance = 1e-10, info = info)
          expect_equal(got$df, plain(function(r) r$parameter), tolerance = 1e-10, info = info)
          expect_equal(got$p.value, plain(function(r) r$p.value), tolerance = 1e-10, info = info)
          expect_equal(got$conf.low, plain(function(r) r$conf.int[1]), tolerance = 1e-10, info = info)
          expect_equal(got$conf.high, plain(function(r) r$conf.int[2]), tolerance = 1e-10, info = info)
          expect_equal(got$se, got$estimate / got$statistic, info = info)
          for (adjust in c("holm", "bonferroni")) {
            adj <- pairwise(f, adjust = adjust, ref = ref_level, level = level)
            expect_equal(adj$p.value, p.adjust(got$p.value, adjust), tolerance = 1e-12, info = info)
            expect_equal(adj$conf.low, vapply(tt, function(r) r$bonf$conf.int[1], 0), tolerance = 1e-10, info = info)
            expect_equal(adj$conf.high, vapply(tt, function(r) r$bonf$conf.int[2], 0), tolerance = 1e-10, info = info)
            expect_identical(attr(adj, "adjust"), adjust)
            expect_equal(attr(adj, "conf.each"), 1 - (1 - level) / m)
          }
        }
      }
    }
  }
})

test_that("every pair comes once, a before b in the order of the levels; against a reference each other group once", {
  d <- designs$InsectSprays
  fit <- fit_of(d)
  got <- pairwise(fit, adjust = "none")
  expect_identical(got$contrast, c("A - B", "A - C", "A - D", "A - E", "A - F", "B - C", "B - D", "B - E",
                                   "B - F", "C - D", "C - E", "C - F", "D - E", "D - F", "E - F"))
  means <- tapply(InsectSprays$count, InsectSprays$spray, mean)
  expect_equal(got$estimate[got$contrast == "B - E"], unname(means["B"] - means["E"]))
  vs <- pairwise(fit, ref = "D", adjust = "none")
  expect_identical(vs$contrast, c("A - D", "B - D", "C - D", "E - D", "F - D"))
  # against a reference, Games-Howell still allows for all K groups
  gh <- pairwise(fit, ref = "D")
  expect_equal(gh$p.value, ptukey(abs(vs$statistic) * sqrt(2), 6, vs$df, lower.tail = FALSE))
  expect_identical(pairwise(fit, ref = factor("D"))$contrast, gh$contrast)
  expect_named(got, c("contrast", "estimate", "se", "df", "statistic", "p.value", "conf.low", "conf.high"))
})

test_that("robust fits compare their locations with the variances of their Welch test", {
  d <- designs$chickwts
  for (robust in c("huber", "biweight")) {
    fit <- fit_of(d, robust = robust)
    for (adjust in c("games-howell", "none")) {
      got <- pairwise(fit, adjust = adjust)
      # variance = "ml" rescales the fit's own variances, not those compared
      expect_equal(pairwise(fit_of(d, robust = robust, variance = "ml"), adjust = adjust)[, -1], got[, -1],
                   tolerance = 1e-12, info = robust)
      expect_equal(attr(got, "robust"), robust)
    }
    # the robust locations are compared, not the means
    expect_false(isTRUE(all.equal(got$estimate, pairwise(fit_of(d), adjust = "none")$estimate)))
  }
  # Huber's proposal 2 with a cut-off beyond every residual is the mean and
  # standard deviation, its location's variance s^2 / n: the Welch comparisons
  wide <- pairwise(fit_of(d, robust = "huber", k = 1e6))
  expect_equal(wide[, -1], pairwise(fit_of(d))[, -1], tolerance = 1e-10, ignore_attr = TRUE)
  expect_output(print(wide), "Huber locations \\(approximate\\)")
})

test_that("many responses give each feature's comparisons, adjusted across features within each pair", {
  set.seed(8)
  g <- factor(rep(c("ctl", "lo", "hi"), times = c(4, 6, 5)), levels = c("ctl", "lo", "hi"))
  Y <- matrix(rnorm(15 * 40, sd = rep(c(1, 2, 0.5), times = c(4, 6, 5))), 15, 40,
              dimnames = list(NULL, sprintf("f%02d", 1:40)))
  Y[g == "hi", 1:8] <- Y[g == "hi", 1:8] + 8
  fits <- fit_group_effects(Y, g)
  for (ref_level in list(NULL, "ctl")) {
    for (adjust in c("BH", "holm", "none")) {
      got <- if (adjust == "BH") pairwise(fits, ref = ref_level, level = 0.9)
             else pairwise(fits, adjust = adjust, ref = ref_level, level = 0.9)
      expect_named(got, c("feature", "contrast", "estimate", "se", "df", "statistic", "p.value", "p.adjusted",
                          "conf.low", "conf.high"))
      contrasts <- unique(got$contrast)
      expect_identical(got$contrast, rep(contrasts, each = 40))
      expect_identical(got$feature, rep(colnames(Y), times = length(contrasts)))
      for (j in c(1, 9, 40)) {
        one <- pairwise(fit_group_effects(Y[, j], g), adjust = "none", ref = ref_level, level = 0.9)
        rows <- got[got$feature == colnames(Y)[j], ]
        expect_identical(rows$contrast, one$contrast)
        for (col in c("estimate", "se", "df", "statistic", "p.value", "conf.low", "conf.high")) {
          expect_equal(rows[[col]], one[[col]], tolerance = 1e-12, info = paste(col, j, adjust))
        }
      }
      for (cn in contrasts) {
        at <- got$contrast == cn
        expect_equal(got$p.adjusted[at], p.adjust(got$p.value[at], adjust), info = cn)
      }
      expect_identical(attr(got, "adjust"), adjust)
    }
  }
  # the shifted features stand out in the pairs with "hi" once adjusted
  bh <- pairwise(fits, ref = "ctl")
  hi <- bh[bh$contrast == "hi - ctl", ]
  expect_true(all(hi$p.adjusted[1:8] < 0.05))
  expect_gt(mean(hi$p.adjusted[9:40] > 0.05), 0.9)
  # features in rows: the same table
  rows_fit <- fit_group_effects(t(Y), g, features = "rows")
  expect_equal(pairwise(rows_fit, ref = "ctl", level = 0.9, adjust = "none"), got)
})

test_that("a feature whose pair has no spread gets NA in that pair only", {
  g <- factor(rep(c("a", "b", "c"), each = 3))
  Y <- cbind(f1 = c(1, 2, 4, 3, 5, 9, 2, 2, 3), flat = c(1, 2, 4, 5, 5, 5, 7, 7, 7))
  fits <- suppressWarnings(fit_group_effects(Y, g))
  got <- pairwise(fits, adjust = "none")
  flat <- got[got$feature == "flat", ]
  expect_identical(is.na(flat$statistic), c(FALSE, FALSE, TRUE))          # b - c: both variances 0
  expect_equal(flat$df[1], 2)                                              # a - b: a's df alone
  expect_false(anyNA(got[got$feature == "f1", -(1:2)]))
})

test_that("printing says which comparisons and which adjustment were made", {
  fit <- fit_of(designs$InsectSprays)
  cases <- list(
    list(pairwise(fit), c("every pair of groups \\(6 groups\\)", "Games-Howell", "A - B")),
    list(pairwise(fit, adjust = "bonferroni", ref = "C"), c("against \"C\"", "Bonferroni intervals \\(each at 99%\\)")),
    list(pairwise(fit, adjust = "holm", level = 0.9), c("Holm's method; 90% Bonferroni intervals \\(each at 99.33%\\)")),
    list(pairwise(fit, adjust = "none"), "Unadjusted p-values and 95% t intervals"),
    list(pairwise(fit_group_effects(cbind(a = InsectSprays$count, b = sqrt(InsectSprays$count)), InsectSprays$spray)),
         c("for 2 features", "\"BH\" across features within each pair", "\\.\\.\\. 20 more rows"))
  )
  for (cs in cases) {
    out <- paste(capture.output(print(cs[[1]])), collapse = "\n")
    for (pattern in cs[[2]]) expect_match(out, pattern, info = pattern)
  }
})

test_that("bad input to pairwise() is refused naming the argument and what is expected", {
  fit <- fit_of(designs$InsectSprays)
  fits <- fit_group_effects(cbind(a = InsectSprays$count, b = sqrt(InsectSprays$count)), InsectSprays$spray)
  # fit_group_effects() refuses a single group; pairwise() guards its own
  # input all the same (a fit object built or edited by hand)
  one <- fit
  for (nm in c("means", "var_means", "welch_var", "sizes", "effects", "se", "df")) one[[nm]] <- one[[nm]][1L]
  cases <- list(
    list(quote(pairwise(fit, adjust = "BH")),
         "pairwise\\(\\): 'adjust' is \"BH\"; \"games-howell\", \"holm\", \"bonferroni\" or \"none\" is expected"),
    list(quote(pairwise(fits, adjust = "games-howell")), "pairwise\\(\\): 'adjust' is \"games-howell\"; \"holm\", .*\"BH\""),
    list(quote(pairwise(fit, ref = "Z")), "pairwise\\(\\): 'ref' is .Z.; one of the groups \\(.A., .B., .C., .D., .E., .F.\\)"),
    list(quote(pairwise(fit, ref = 2)), "'ref' is a double vector of length 1; the name of one group"),
    list(quote(pairwise(fit, ref = c("A", "B"))), "'ref' is a character vector of length 2"),
    list(quote(pairwise(fit, level = 95)), "'level' is 95; a number strictly between 0 and 1"),
    list(quote(pairwise(fits, level = 0)), "'level' is 0"),
    list(quote(pairwise(fit, conf.level = 0.9)), "pairwise\\(\\): 'conf.level' is not an argument"),
    list(quote(pairwise(one)), "pairwise\\(\\): 'fit' has 1 group; at least two groups"),
    list(quote(pairwise(lm(count ~ spray, InsectSprays))), "no applicable method")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})
