# Small-sample inference of fit_hetero_lm(), by seeded simulation:
#   A. a 4-level factor variance with 5 observations per level (n = 20),
#      sd 1, 1.5, 2, 3, mean y ~ x: coverage of the 95% t intervals of the
#      mean coefficients with the adjusted covariance on Kenward-Roger's df
#      (the default) or Satterthwaite's, and on n - p with the plug-in
#      covariance (df = "residual", the intervals of earlier versions), for
#      ML, ML with small_sample = TRUE and REML (the first two of an ML fit
#      are computed at the restricted likelihood's variances);
#   B. a continuous variance covariate at n = 50 (log variance -0.5 + 1.2 x,
#      x uniform on 0..2), mean y ~ x: the same coverages, and the coverage
#      of 95% prediction intervals for a new observation at x0 = 0.1, 1, 1.9;
#   C. the size at the 5% level of anova()'s default test (the restricted
#      likelihood ratio divided by its Bartlett factor) of a variance term at
#      n = 20 under a constant variance: ~ x (x uniform) and ~ g (4 levels
#      of 5), ML and REML, next to the uncorrected ratio and the Wald z test
#      of summary().
#   D. the same sizes within a larger variance model, ML: ~ x within ~ g + x
#      (4 levels of 5, sd 1, 1.5, 2, 3, no trend in x), and ~ g within
#      ~ g + x with groups of 4, 8 and 12 (n = 24, mean y ~ x + g, log
#      variance 0.6 x, no group effect).
# Monte Carlo standard errors: sqrt(p (1 - p) / reps), 0.0049 at 0.95 and
# 0.0049 at 0.05 with 2000 replicates. Writes bench/coverage-hetero.md.
# Usage: R CMD INSTALL . && Rscript bench/coverage-hetero.R [replicates] [cores]
library(vekra)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 2000L
cores <- if (length(args) >= 2L) as.integer(args[2]) else max(1L, parallel::detectCores() - 1L)
vekra_threads(1)   # the workers are forked processes

covers <- function(ci, truth) as.numeric(ci[, 1] < truth & truth < ci[, 2])

interval_study <- function(make, truth, fits, x0 = NULL, seed) {
  one <- function(i) {
    set.seed(seed + i)
    d <- make()
    out <- c()
    for (nm in names(fits)) {
      fit <- suppressWarnings(do.call(fit_hetero_lm, c(list(y ~ x, data = d), fits[[nm]])))
      for (df in c("kenward-roger", "satterthwaite", "residual")) {
        label <- if (df == "kenward-roger") "kenward-roger (default)" else df
        out <- c(out, stats::setNames(covers(confint(fit, df = df), truth), paste(nm, label, names(truth))))
      }
      if (!is.null(x0)) {
        new <- make_new(x0)
        p <- predict(fit, new$data, interval = "prediction")
        out <- c(out, stats::setNames(as.numeric(p[, "lwr"] < new$y & new$y < p[, "upr"]),
                                      paste(nm, "prediction x0 =", x0)))
      }
    }
    out
  }
  res <- parallel::mclapply(seq_len(reps), one, mc.cores = cores)
  colMeans(do.call(rbind, res))
}

# design A
make_a <- function() {
  g <- gl(4, 5, labels = letters[1:4])
  x <- runif(20, 0, 2)
  data.frame(g = g, x = x, y = 1 + 2 * x + rnorm(20, sd = c(1, 1.5, 2, 3)[g]))
}
# design B; a new observation at x0 for the prediction intervals
sd_b <- function(x) exp((-0.5 + 1.2 * x) / 2)
make_b <- function() {
  x <- runif(50, 0, 2)
  data.frame(x = x, y = 1 + 2 * x + rnorm(50, sd = sd_b(x)))
}
make_new <- function(x0) list(data = data.frame(x = x0), y = 1 + 2 * x0 + rnorm(length(x0), sd = sd_b(x0)))

fits <- list(ML = list(method = "ML"), `ML, small_sample` = list(method = "ML", small_sample = TRUE),
             REML = list(method = "REML"))
truth <- c(`(Intercept)` = 1, x = 2)
t0 <- proc.time()[["elapsed"]]
a <- interval_study(make_a, truth, lapply(fits, function(f) c(f, list(variance = ~ g))), seed = 1e6)
b <- interval_study(make_b, truth, lapply(fits, function(f) c(f, list(variance = ~ x))),
                    x0 = c(0.1, 1, 1.9), seed = 2e6)

# C: size under a constant variance at n = 20
size_study <- function(seed) {
  one <- function(i) {
    set.seed(seed + i)
    d <- data.frame(x = runif(20, 0, 2), g = gl(4, 5, labels = letters[1:4]))
    d$y <- 1 + 2 * d$x + rnorm(20)
    out <- c()
    for (method in c("ML", "REML")) for (v in c("x", "g")) {
      fit <- suppressWarnings(fit_hetero_lm(y ~ x, variance = stats::as.formula(paste("~", v)), data = d, method = method))
      tab <- anova(fit)
      lrt <- tab[["Pr(>Chisq)"]]
      raw <- pchisq(tab[["L.Ratio"]], tab[["Df"]], lower.tail = FALSE)
      wald <- anova(fit, test = "Wald")[["Pr(>Chisq)"]]
      out <- c(out, stats::setNames(c(lrt < 0.05, raw < 0.05, wald < 0.05),
                                    paste(method, paste0("~ ", v), c("likelihood ratio / Bartlett (default)",
                                                                     "likelihood ratio, uncorrected", "Wald z"))))
    }
    out
  }
  res <- parallel::mclapply(seq_len(reps), one, mc.cores = cores)
  colMeans(do.call(rbind, res))
}
sz <- size_study(3e6)

# D: size of a term's test within a larger variance model
nested_size_study <- function(seed) {
  one <- function(i) {
    set.seed(seed + i)
    d <- data.frame(x = runif(20, 0, 2), g = gl(4, 5, labels = letters[1:4]))
    d$y <- 1 + 2 * d$x + rnorm(20, sd = c(1, 1.5, 2, 3)[d$g])
    u <- data.frame(x = runif(24, 0, 2), g = factor(rep(letters[1:3], c(4, 8, 12))))
    u$y <- 1 + 2 * u$x + rnorm(24, sd = exp(0.6 * u$x / 2))
    a <- anova(suppressWarnings(fit_hetero_lm(y ~ x, ~ g + x, data = d)))["x", ]
    b <- anova(suppressWarnings(fit_hetero_lm(y ~ x + g, ~ g + x, data = u)))["g", ]
    rej <- function(t) c(t[["Pr(>Chisq)"]], pchisq(t[["L.Ratio"]], t[["Df"]], lower.tail = FALSE)) < 0.05
    stats::setNames(c(rej(a), rej(b)),
                    paste(rep(c("~ x within ~ g + x, 4 x 5", "~ g within ~ g + x, groups of 4, 8, 12"), each = 2),
                          c("likelihood ratio / Bartlett (default)", "likelihood ratio, uncorrected")))
  }
  res <- parallel::mclapply(seq_len(reps), one, mc.cores = cores)
  colMeans(do.call(rbind, res))
}
nested <- nested_size_study(4e6)
elapsed <- proc.time()[["elapsed"]] - t0

mcse <- function(p) sqrt(p * (1 - p) / reps)
table_of <- function(v) {
  data.frame(case = names(v), rate = sprintf("%.3f", v), mcse = sprintf("%.4f", mcse(v)))
}
md <- function(df) {
  c(paste("|", paste(names(df), collapse = " | "), "|"), paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
    apply(df, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
out <- c("# fit_hetero_lm(): coverage and size by simulation", "",
         sprintf("Written by `Rscript bench/coverage-hetero.R %d %d`: %d replicates per design, seeded, %.0f s on %d cores (%s).",
                 reps, cores, reps, elapsed, cores, R.version.string), "",
         "## A. Factor variance, 4 levels of 5 (n = 20), y ~ x: coverage of 95% intervals", "",
         md(table_of(a)), "",
         "## B. Continuous variance covariate, n = 50, y ~ x: coverage of 95% intervals", "",
         md(table_of(b)), "",
         "## C. Size at the 5% level of tests of a variance term, n = 20, constant true variance", "",
         md(table_of(sz)), "",
         "## D. Size at the 5% level of a term's test within a larger variance model, ML", "",
         md(table_of(nested)), "")
writeLines(out, "bench/coverage-hetero.md")
cat(out, sep = "\n")
