# Coverage of fit_random_groups()' intervals and size of its tests of
# tau^2 = 0, next to nlme::lme and metafor::rma on the same simulated data,
# over the grid of designs
#   K = 5, 10, 20 groups; n = 3, 5, 10, 30 observations per group;
#   tau^2 / sigma-bar^2 = 0, 0.25, 1, 4, where sigma-bar^2 is the mean of
#   sigma_k^2 / n_k (the within variance of a group mean);
#   standard deviations equal (1) or spread geometrically from 1 to 16;
#   balanced groups (n each) or unbalanced (n and 2n alternately);
# with mu = 0, u_k ~ N(0, tau^2), e_ki ~ N(0, sigma_k^2). Every replicate is
# one column of a matrix response, fitted at once (each column is the
# single-response fit of that column).
#
# Reported per design: the coverage of mu's 95% intervals ("means", the
# default: the t interval about the mean of the group means with the
# critical value for the estimated group variances; "knha",
# Knapp-Hartung about mu-hat, for each of REML, ML, PM and DL; "wald", z with
# the model-based SE, REML), of the prediction interval for the true mean
# of a new group ("means", the default, and "knha"), of tau^2's interval
# (profile likelihood, REML; Q-profile), and with tau^2 = 0 the rejection
# rate at 5% of the parametric bootstrap of Cochran's Q (size_boot, the
# single-response fit's test), of Cochran's Q on chi^2, the boundary
# likelihood-ratio test and Welch's F. Next to them, on the first `sub` replicates of every design: lme's
# interval for the intercept (intervals(), t on N - K df) and for tau
# (when lme gives one), and rma on the group means with vi = s_k^2 / n_k
# taken as known (REML; z and Knapp-Hartung intervals, prediction interval,
# Q-profile interval of tau^2). Monte Carlo SE: sqrt(p (1 - p) / reps),
# 0.007 at 0.95 with 1000 replicates.
#
# Writes bench/coverage-random.md (every design) and appends its summary to
# bench/results.md.
# Usage: R CMD INSTALL . && Rscript bench/coverage-random.R [replicates] [cores] [sub]
# (COVERAGE_K=5 limits the grid to K = 5, for a quicker run while developing;
# at most 3 cores on a shared machine)
# COVERAGE_CONFIRM=1 reruns only the designs whose default interval is
# outside 0.93-0.97 in bench/coverage-random.md, on new replicates (other
# seeds, so that the designs picked for their low or high coverage are
# judged on data that did not pick them), and writes
# bench/coverage-random-confirm.md and a section of bench/results.md;
# COVERAGE_CONFIRM=all reruns every design so.
library(vekra)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 1000L
cores <- if (length(args) >= 2L) as.integer(args[2]) else min(3L, parallel::detectCores())
sub <- if (length(args) >= 3L) as.integer(args[3]) else 100L
vekra_threads(1)   # the workers are forked processes
have_lme <- requireNamespace("nlme", quietly = TRUE)
have_rma <- requireNamespace("metafor", quietly = TRUE)

grid <- expand.grid(ratio = c(0, 0.25, 1, 4), sd_ratio = c(1, 16), balance = c("balanced", "unbalanced"),
                    n = c(3, 5, 10, 30), K = c(5, 10, 20), stringsAsFactors = FALSE)
if (nzchar(Sys.getenv("COVERAGE_K"))) grid <- grid[grid$K %in% as.numeric(strsplit(Sys.getenv("COVERAGE_K"), ",")[[1]]), ]
confirm <- nzchar(Sys.getenv("COVERAGE_CONFIRM"))
seed_base <- if (confirm) 90000L else 5000L
if (confirm) {
  old <- utils::read.table(text = grep("^\\| [0-9]", readLines("bench/coverage-random.md"), value = TRUE),
                           sep = "|", strip.white = TRUE)[, 2:7]
  names(old) <- c("ratio", "sd_ratio", "balance", "n", "K", "means")
  off <- if (Sys.getenv("COVERAGE_CONFIRM") == "all") old else old[old$means < 0.93 | old$means > 0.97, ]
  key <- function(d) paste(d$ratio, d$sd_ratio, d$balance, d$n, d$K)
  grid <- grid[match(key(off), key(grid)), ]
  grid$first_run <- off$means
}

design <- function(cell) {
  K <- cell$K
  sizes <- if (cell$balance == "balanced") rep(cell$n, K) else rep(c(cell$n, 2 * cell$n), length.out = K)
  sd <- exp(seq(0, log(cell$sd_ratio), length.out = K))
  list(sizes = sizes, sd = sd, tau2 = cell$ratio * mean(sd^2 / sizes))
}

inside <- function(lo, hi, truth) mean(lo <= truth & truth <= hi, na.rm = TRUE)

run_cell <- function(i) {
  d <- design(grid[i, ])
  set.seed(seed_base + i)
  K <- length(d$sizes)
  g <- factor(rep(sprintf("g%02d", seq_len(K)), d$sizes))
  u <- matrix(stats::rnorm(K * reps, sd = sqrt(d$tau2)), K, reps)
  Y <- u[as.integer(g), , drop = FALSE] + matrix(stats::rnorm(length(g) * reps, sd = d$sd[g]), length(g))
  theta_new <- stats::rnorm(reps, sd = sqrt(d$tau2))   # the true mean of a new group
  fits <- lapply(c(REML = "REML", ML = "ML", PM = "PM", DL = "DL"), function(m) {
    suppressWarnings(fit_random_groups(Y, g = g, method = m, profile = m == "REML"))
  })
  r <- fits$REML
  out <- c(
    means = inside(r$ci_means[, 1], r$ci_means[, 2], 0),
    knha_REML = inside(r$ci_knha[, 1], r$ci_knha[, 2], 0),
    knha_ML = inside(fits$ML$ci_knha[, 1], fits$ML$ci_knha[, 2], 0),
    knha_PM = inside(fits$PM$ci_knha[, 1], fits$PM$ci_knha[, 2], 0),
    knha_DL = inside(fits$DL$ci_knha[, 1], fits$DL$ci_knha[, 2], 0),
    wald_REML = inside(r$ci_wald[, 1], r$ci_wald[, 2], 0),
    pi_means = inside(r$pi_means[, 1], r$pi_means[, 2], theta_new),
    pi_knha = inside(r$pi_knha[, 1], r$pi_knha[, 2], theta_new),
    tau2_profile = inside(r$tau2_profile[, 1], r$tau2_profile[, 2], d$tau2),
    tau2_Q = inside(r$tau2_q[, 1], r$tau2_q[, 2], d$tau2),
    size_Q = mean(r$Q_p < 0.05), size_LR = mean(r$lr_p < 0.05), size_welch = mean(r$welch$p.value < 0.05),
    size_boot = mean(vekra:::random_boot_test(r$means, r$within_sigma2 / d$sizes, d$sizes)$p.value < 0.05),
    unconverged = sum(!r$converged) + sum(!fits$ML$converged)
  )
  # the peers on the first `sub` replicates
  m <- apply(Y, 2L, function(y) tapply(y, g, mean))
  v <- apply(Y, 2L, function(y) tapply(y, g, stats::var)) / d$sizes
  if (have_rma) {
    rr <- vapply(seq_len(min(sub, reps)), function(j) {
      z <- tryCatch(metafor::rma(m[, j], v[, j], method = "REML"), error = function(e) NULL)
      kh <- tryCatch(metafor::rma(m[, j], v[, j], method = "REML", test = "knha"), error = function(e) NULL)
      if (is.null(z) || is.null(kh)) return(rep(NA_real_, 5))
      pr <- stats::predict(kh)
      ci <- tryCatch(stats::confint(z)$random[1L, 2:3], error = function(e) c(NA, NA))
      c(z$ci.lb <= 0 & 0 <= z$ci.ub, kh$ci.lb <= 0 & 0 <= kh$ci.ub,
        pr$pi.lb <= theta_new[j] & theta_new[j] <= pr$pi.ub, ci[1] <= d$tau2 & d$tau2 <= ci[2],
        kh$QEp < 0.05)
    }, numeric(5))
    out <- c(out, rma_z = mean(rr[1, ], na.rm = TRUE), rma_knha = mean(rr[2, ], na.rm = TRUE),
             rma_pi = mean(rr[3, ], na.rm = TRUE), rma_tau2 = mean(rr[4, ], na.rm = TRUE),
             rma_failed = sum(is.na(rr[1, ])))
  }
  if (have_lme) {
    ll <- vapply(seq_len(min(sub, reps)), function(j) {
      dat <- data.frame(y = Y[, j], g = g)
      fit <- tryCatch(nlme::lme(y ~ 1, random = ~ 1 | g, weights = nlme::varIdent(form = ~ 1 | g),
                                data = dat, method = "REML"), error = function(e) NULL)
      if (is.null(fit)) return(c(NA, NA, NA))
      fixed <- tryCatch(nlme::intervals(fit, which = "fixed")$fixed[1L, c(1L, 3L)], error = function(e) c(NA, NA))
      tau <- tryCatch(nlme::intervals(fit, which = "var-cov")$reStruct$g[1L, c(1L, 3L)],
                      error = function(e) c(NA, NA))
      c(fixed[1] <= 0 & 0 <= fixed[2], unlist(tau[1]) <= sqrt(d$tau2) & sqrt(d$tau2) <= unlist(tau[2]), 1)
    }, numeric(3))
    out <- c(out, lme_fixed = mean(ll[1, ], na.rm = TRUE), lme_tau = mean(ll[2, ], na.rm = TRUE),
             lme_failed = sum(is.na(ll[3, ])), lme_no_tau = sum(is.na(ll[2, ]) & !is.na(ll[3, ])))
  }
  out
}

t0 <- Sys.time()
res <- parallel::mclapply(seq_len(nrow(grid)), run_cell, mc.cores = cores, mc.preschedule = FALSE)
elapsed <- as.numeric(difftime(Sys.time(), t0, units = "mins"))
tab <- cbind(grid, do.call(rbind, res))
if (confirm) {
  se <- sqrt(tab$means * (1 - tab$means) / reps)
  out <- data.frame(K = tab$K, n = tab$n, ratio = tab$ratio, sd_ratio = tab$sd_ratio, balance = tab$balance,
                    first_run = formatC(tab$first_run, format = "f", digits = 3),
                    coverage = formatC(tab$means, format = "f", digits = 3), mc_se = formatC(se, format = "f", digits = 4),
                    inside = ifelse(tab$means >= 0.93 & tab$means <= 0.97, "yes",
                                    ifelse(abs(tab$means - pmin(pmax(tab$means, 0.93), 0.97)) <= 2 * se, "within 2 SE", "no")))
  md <- function(df) c(paste0("| ", paste(names(df), collapse = " | "), " |"), paste0("|", strrep("---|", ncol(df))),
                       apply(df, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
  every <- Sys.getenv("COVERAGE_CONFIRM") == "all"
  picked <- if (every) "every design" else "the designs outside 0.93-0.97"
  section <- c("", sprintf("## fit_random_groups(): %s, on new replicates (`COVERAGE_CONFIRM=%s bench/coverage-random.R`)",
                           picked, Sys.getenv("COVERAGE_CONFIRM")), "",
               sprintf("%d designs %s(first_run: the default interval's coverage of mu in `bench/coverage-random.md`), rerun with %d new replicates each (other seeds); %s, %d cores, %.1f minutes. Coverage from %.3f to %.3f; %d designs outside 0.93-0.97, %d of them by more than 2 Monte Carlo SEs.",
                       nrow(tab), if (every) "" else "whose default interval for mu covered outside 0.93-0.97 ",
                       reps, format(Sys.Date()), cores, elapsed, min(tab$means), max(tab$means),
                       sum(out$inside != "yes"), sum(out$inside == "no")), "",
               if (!every) md(out) else if (any(out$inside != "yes")) md(out[out$inside != "yes", ]))
  writeLines(c("# Coverage of fit_random_groups(): designs rerun on new replicates", section[-1], if (every) c("", md(out))),
             "bench/coverage-random-confirm.md")
  cat(section, sep = "\n", file = "bench/results.md", append = TRUE)
  cat(section, sep = "\n")
  quit(save = "no")
}

fmt <- function(x) ifelse(is.na(x), "", formatC(x, format = "f", digits = 3))
md_table <- function(df) {
  cols <- names(df)
  body <- apply(df, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(paste0("| ", paste(cols, collapse = " | "), " |"), paste0("|", strrep("---|", length(cols))), body)
}
shown <- tab
num <- vapply(shown, is.numeric, NA) & !names(shown) %in% c("ratio", "sd_ratio", "n", "K", "unconverged", "rma_failed",
                                                          "lme_failed", "lme_no_tau")
shown[num] <- lapply(shown[num], fmt)
header <- c("# Coverage of fit_random_groups() (bench/coverage-random.R)", "",
            sprintf("Generated on %s: %d replicates a design (Monte Carlo SE 0.007 at 0.95), lme and rma on the first %d; %d cores, %.1f minutes; R %s.",
                    format(Sys.Date()), reps, min(sub, reps), cores, elapsed, getRversion()),
            "Columns: see the head of bench/coverage-random.R. `size_*` are rejection rates at 5%: the size where ratio = 0, the power elsewhere.", "")
writeLines(c(header, md_table(shown)), "bench/coverage-random.md")

# the summary for bench/results.md: per interval, the range of coverage over
# the designs and the number of designs outside 0.93-0.97
summ <- function(cols, rows = rep(TRUE, nrow(tab)), lo = 0.93, hi = 0.97) {
  do.call(rbind, lapply(cols, function(nm) {
    x <- tab[[nm]][rows]
    data.frame(interval = nm, designs = sum(!is.na(x)), min = fmt(min(x, na.rm = TRUE)),
               median = fmt(stats::median(x, na.rm = TRUE)), max = fmt(max(x, na.rm = TRUE)),
               below = sum(x < lo, na.rm = TRUE), above = sum(x > hi, na.rm = TRUE))
  }))
}
mu_cols <- intersect(c("means", "knha_REML", "knha_ML", "knha_PM", "knha_DL", "wald_REML", "rma_z", "rma_knha", "lme_fixed"),
                     names(tab))
pi_cols <- intersect(c("pi_means", "pi_knha", "rma_pi"), names(tab))
tau_cols <- intersect(c("tau2_profile", "tau2_Q", "rma_tau2", "lme_tau"), names(tab))
size_cols <- c("size_boot", "size_Q", "size_LR", "size_welch")
null <- tab$ratio == 0
size_summary <- do.call(rbind, lapply(size_cols, function(nm) {
  x <- tab[[nm]][null]
  data.frame(test = nm, designs = length(x), min = fmt(min(x)), median = fmt(stats::median(x)), max = fmt(max(x)))
}))
worst <- tab[order(tab$means), c("K", "n", "ratio", "sd_ratio", "balance", "means", "knha_REML")][1:5, ]
worst[c("means", "knha_REML")] <- lapply(worst[c("means", "knha_REML")], fmt)
section <- c("", "## fit_random_groups(): coverage and size (`bench/coverage-random.R`)", "",
             sprintf("%d designs (K = 5, 10, 20; n = 3, 5, 10, 30; tau2 / sigma-bar^2 = 0, 0.25, 1, 4; sd ratio 1 or 16; balanced or n and 2n), %d replicates each (Monte Carlo SE 0.007 at 0.95), lme and rma on the first %d; %s, %d cores, %.1f minutes. Every design is in `bench/coverage-random.md`.",
                     nrow(tab), reps, min(sub, reps), format(Sys.Date()), cores, elapsed),
             "", "Coverage of mu's 95% interval (below / above: designs under 0.93 / over 0.97):", "",
             md_table(summ(mu_cols)), "",
             "Prediction interval for the true mean of a new group, designs with K >= 10 (target >= 0.93), then all:", "",
             md_table(summ(pi_cols, tab$K >= 10)), "", md_table(summ(pi_cols)), "",
             "Interval for tau2 (95%):", "", md_table(summ(tau_cols)), "",
             "Size at 5% of the tests of tau2 = 0 (the 48 designs with tau2 = 0):", "", md_table(size_summary), "",
             "The five designs where the default interval covers least:", "", md_table(worst), "",
             sprintf("Unconverged REML and ML fits: %d of %d. rma failures: %s; lme failures: %s, lme fits without an interval for tau: %s.",
                     sum(tab$unconverged), 2 * reps * nrow(tab),
                     if (have_rma) sum(tab$rma_failed) else "not run", if (have_lme) sum(tab$lme_failed) else "not run",
                     if (have_lme) sum(tab$lme_no_tau) else "not run"))
cat(section, sep = "\n", file = "bench/results.md", append = TRUE)
cat(section, sep = "\n")
