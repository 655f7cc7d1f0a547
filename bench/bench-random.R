# Speed of fit_random_groups():
# 1. one response, n = 10^5 observations in K = 1000 groups, against
#    nlme::lme(y ~ 1, random = ~ 1 | g, weights = varIdent(form = ~ 1 | g)),
#    which is run at the sizes it finishes in under a minute (100
#    observations a group, K growing by half from 20 while a fit takes
#    under 12 s, so that the next stays under a minute); its time is
#    extrapolated to K = 1000 by the growth fitted to those sizes (log time
#    on log K);
# 2. 20,000 features x 24 samples in 4 groups, against fit_group_effects()
#    on the same matrix, on one thread and on VEKRA_BENCH_THREADS threads
#    (default: the cores, at most 15; 1 leaves the threaded rounds out).
# Times are medians over rounds (one run of lme a size: its default
# optimizer, or optim where nlminb stops with an error, the time of both).
# Appends a section to bench/results.md.
# Usage: R CMD INSTALL . && Rscript bench/bench-random.R (on a shared
# machine, under the lock of threaded benchmarks:
# flock /tmp/vekra-bench.lock Rscript bench/bench-random.R).
library(vekra)
vekra_threads(1)
timed <- function(expr, rounds) {
  e <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(rounds), function(i) system.time(eval(e, env))[["elapsed"]], 0))
}
# lme with its default optimizer, or optim where nlminb fails
lme_fit <- function(d) {
  for (opt in c("nlminb", "optim")) {
    fit <- tryCatch(nlme::lme(y ~ 1, random = ~ 1 | g, weights = nlme::varIdent(form = ~ 1 | g),
                              data = d, method = "REML", control = nlme::lmeControl(opt = opt)),
                    error = function(e) NULL)
    if (!is.null(fit)) return(fit)
  }
  NULL
}
sim <- function(K, per, seed) {
  set.seed(seed)
  g <- factor(sample(sprintf("g%04d", seq_len(K)), K * per, replace = TRUE))
  y <- stats::rnorm(K)[g] + stats::rnorm(length(g), sd = stats::runif(K, 0.5, 2)[g])
  data.frame(y = y, g = g)
}

# 1. one response
big <- sim(1000, 100, 1)
t_big <- timed(fit_random_groups(y ~ g, data = big), 5)
t_big_ml <- timed(fit_random_groups(y ~ g, data = big, method = "ML"), 5)
rows <- list()
have_lme <- requireNamespace("nlme", quietly = TRUE)
if (have_lme) {
  K <- 20
  repeat {
    d <- sim(K, 100, K)
    t_lme <- system.time(fit <- lme_fit(d))[["elapsed"]]
    t_ours <- timed(fit_random_groups(y ~ g, data = d), 5)
    ours <- fit_random_groups(y ~ g, data = d)
    agree <- if (is.null(fit)) NA else abs(ours$mu / unname(nlme::fixef(fit)) - 1)
    gain <- if (is.null(fit)) NA else as.numeric(logLik(ours)) - as.numeric(logLik(fit))
    rows[[length(rows) + 1L]] <- data.frame(K = K, n = nrow(d), lme = t_lme, vekra = t_ours, ratio = t_lme / t_ours,
                                            mu_rel_diff = agree, loglik_gain = gain)
    if (t_lme > 12 || K >= 800) break   # the next size could take over a minute
    K <- round(K * 1.5)
  }
}
lme_tab <- do.call(rbind, rows)
growth <- if (!is.null(lme_tab) && nrow(lme_tab) >= 2L) {
  stats::coef(stats::lm(log(lme) ~ log(K), data = lme_tab))
}
lme_at_target <- if (!is.null(growth)) exp(growth[[1L]] + growth[[2L]] * log(1000)) else NA

# 2. many responses
set.seed(2)
p <- 20000
g4 <- factor(rep(c("a", "b", "c", "d"), each = 6))
Y <- matrix(stats::rnorm(24 * p), 24, p) + matrix(stats::rnorm(4 * p, sd = 0.7), 4, p)[as.integer(g4), ]
# the split of the REML fit: the native per-feature fits and the critical
# value of the default interval, each alone on this matrix's summaries,
# timed in the same rounds as the fits
ns <- asNamespace("vekra")
sizes <- tabulate(as.integer(g4))
core <- ns$oneway_core(Y, as.integer(g4), 4L, sizes, "reml", "none", 1.5, list(tol = 1e-10, maxit = 200L), FALSE)
s <- ns$re_scale(core$means, S = core$rss, d = sizes - 1, a = matrix(1 / sizes, 4, p))
quantiles <- stats::qchisq(c(0.975, 0.025, 0.5), 3)
native <- ns$re_native(s, "REML", quantiles, 1e-10, 200L)
between <- pmax(native$lik$T, native$tau2_median)
# rounds interleaved: each round times every candidate once
candidates <- list(
  fe = function() fit_group_effects(Y, g4),
  re = function() suppressWarnings(fit_random_groups(Y, g = g4)),
  re_dl = function() fit_random_groups(Y, g = g4, method = "DL"),
  native = function() ns$re_native(s, "REML", quantiles, 1e-10, 200L),
  crit = function() ns$moderated_critical(s, between, 0.95)
)
rounds <- vapply(seq_len(9), function(i) {
  vapply(candidates, function(f) system.time(f())[["elapsed"]], 0)
}, numeric(length(candidates)))
t_fe <- stats::median(rounds["fe", ])
t_re <- stats::median(rounds["re", ])
t_re_dl <- stats::median(rounds["re_dl", ])
t_native <- stats::median(rounds["native", ])
t_crit <- stats::median(rounds["crit", ])
t_rest <- stats::median(rounds["re", ] - rounds["native", ] - rounds["crit", ])
# the same rounds on threads
n_threads <- as.integer(Sys.getenv("VEKRA_BENCH_THREADS", min(15L, parallel::detectCores())))
if (n_threads > 1L) {
  vekra_threads(n_threads)
  threaded <- vapply(seq_len(9), function(i) {
    vapply(candidates[c("fe", "re")], function(f) system.time(f())[["elapsed"]], 0)
  }, numeric(2))
  t_fe_threads <- stats::median(threaded["fe", ])
  t_re_threads <- stats::median(threaded["re", ])
  vekra_threads(1)
}
t_re_prof <- timed(suppressWarnings(fit_random_groups(Y, g = g4, profile = TRUE)), 3)
steps <- mean(native$lik$iterations)
load <- tryCatch(readLines("/proc/loadavg")[1L], error = function(e) "unknown")

fmt_s <- function(x) ifelse(x < 1, sprintf("%.1f ms", 1000 * x), sprintf("%.2f s", x))
md <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"), paste0("|", strrep("---|", ncol(df))),
    apply(df, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
section <- c("", "## fit_random_groups(): speed (`bench/bench-random.R`)", "",
             sprintf("Generated on %s, R %s, one thread; medians over rounds (one run of lme a size); load average at the end %s.",
                     format(Sys.Date()), getRversion(), "LOAD"), "",
             sprintf("One response, n = 10^5 in K = 1000 groups: REML %s, ML %s.", fmt_s(t_big), fmt_s(t_big_ml)), "")
if (!is.null(lme_tab)) {
  shown <- data.frame(K = lme_tab$K, n = lme_tab$n, lme = fmt_s(lme_tab$lme), vekra = fmt_s(lme_tab$vekra),
                      `lme / vekra` = sprintf("%.0f", lme_tab$ratio), `mu: relative difference` = sprintf("%.1e", lme_tab$mu_rel_diff),
                      `logLik: vekra - lme` = sprintf("%.1e", lme_tab$loglik_gain), check.names = FALSE)
  section <- c(section, "lme with varIdent (REML, its default control) at 100 observations a group, against fit_random_groups() on the same data (a positive logLik difference: lme stopped below the maximum):", "",
               md(shown), "",
               sprintf("lme's time grows as K^%.2f here; extrapolated to K = 1000 (n = 10^5) it would take %s, %.0f times fit_random_groups()' %s.",
                       growth[[2L]], fmt_s(lme_at_target), lme_at_target / t_big, fmt_s(t_big)))
}
section <- c(section, "",
             sprintf("20,000 features x 24 samples, 4 groups (9 interleaved rounds): fit_group_effects() %s; fit_random_groups() REML %s (%.1f x), with the profile interval of tau2 %s (%.1f x), DL %s (%.1f x).",
                     fmt_s(t_fe), fmt_s(t_re), t_re / t_fe, fmt_s(t_re_prof), t_re_prof / t_fe, fmt_s(t_re_dl), t_re_dl / t_fe),
             "",
             if (n_threads > 1L) {
               c(sprintf("On %d threads (9 interleaved rounds): fit_group_effects() %s; fit_random_groups() REML %s (%.1f x).",
                         n_threads, fmt_s(t_fe_threads), fmt_s(t_re_threads), t_re_threads / t_fe_threads), "")
             },
             sprintf("Of the REML fit: the native per-feature fits %s (%.2f us a feature; %.1f Newton steps a feature in the fits with tau2 = 0 and the one kept), the critical value of the default interval %s, the rest (the grouped pass, the native inference, R; the median over rounds of the fit less its two parts) %s.",
                     fmt_s(t_native), 1e6 * t_native / p, steps, fmt_s(t_crit), fmt_s(t_rest)))
section <- sub("LOAD", load, section, fixed = TRUE)
cat(section, sep = "\n", file = "bench/results.md", append = TRUE)
cat(section, sep = "\n")
