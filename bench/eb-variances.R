# Empirical-Bayes group variances for a screen at 3-4 samples per group: is
# Welch's statistic on per-group squeezed variances (each group's variances
# shrunk towards a prior estimated from all features, as limma::squeezeVar
# does for pooled ones) a test that holds its size and its FDR?
#
# 20,000 features, 3 groups (4 + 4 + 4, or 3 + 3 + 3), 5 % true effects (the
# second group's mean shifted by 6 standard errors of its difference from the
# first), seeded replicates. Variance designs:
#   equal         sigma2_jk = s2_j,                 s2_j ~ 4 / chisq_4
#   ratio         sigma2_jk = s2_j r_k,             r = 1 : 4 : 16 for every feature
#   ratio_varies  sigma2_jk = s2_j r_pi_j(k),       the ratios in a random order per feature
#   lognormal     log sigma2_jk = log r_k + u_j + v_jk, u ~ N(0, 1), v ~ N(0, 0.5^2)
#   mixture       sigma2_jk = r_k x (20 with probability 0.1, else 1), per feature and group
# Methods: Welch (oneway.test's), limma (lmFit + eBayes, moderated F of the
# two contrasts), limma with arrayWeights(var.group = group), and three
# empirical-Bayes Welch variants:
#   eb_welch      squeezeVar per group; Welch's F and df with n_k - 1 + d0_k df per group
#   eb_robust     the same with squeezeVar(robust = TRUE) (a df per feature and group)
#   eb_welch_df   squeezed variances in the statistic, Welch's df from n_k - 1 alone
# Reports the null rejection rate at 0.05, the BH FDR at q = 0.1 and the power
# (true effects found at q = 0.1), each with its Monte Carlo SE over replicates.
# Usage: Rscript bench/eb-variances.R [replicates, default 40] [cores <= 3]
suppressMessages({library(limma); library(parallel)})
a <- commandArgs(TRUE)
R <- if (length(a) >= 1L) as.integer(a[1]) else 40L
cores <- min(3L, if (length(a) >= 2L) as.integer(a[2]) else 3L)
p <- 20000L
ratio <- c(1, 4, 16)
q <- 0.1

# Welch's F test of equal means from K x p means M, variances of the means W
# and the df of each variance (K x p or a K-vector); the formula of
# oneway.test(var.equal = FALSE), vectorised over features.
welch_p <- function(M, W, df) {
  K <- nrow(M)
  h <- 1 / W
  h <- sweep(h, 2L, colSums(h), "/")
  centre <- colSums(h * M)
  z2 <- colSums(sweep(M, 2L, centre)^2 / W)
  lambda <- colSums((1 - h)^2 / df)
  F <- z2 / (K - 1) / (1 + 2 * (K - 2) * lambda / (K^2 - 1))
  stats::pf(F, K - 1, (K^2 - 1) / (3 * lambda), lower.tail = FALSE)
}

variances <- function(design, p, K) {
  s2 <- 4 / stats::rchisq(p, 4)
  switch(design,
    equal = matrix(s2, K, p, byrow = TRUE),
    ratio = outer(ratio, s2),
    ratio_varies = vapply(s2, function(s) s * sample(ratio), numeric(K)),
    lognormal = exp(log(ratio) + matrix(stats::rnorm(p, 0, 1), K, p, byrow = TRUE) +
                    matrix(stats::rnorm(K * p, 0, 0.5), K, p)),
    mixture = ratio * ifelse(matrix(stats::runif(K * p), K, p) < 0.1, 20, 1))
}

one_replicate <- function(design, sizes, seed) {
  set.seed(seed)
  K <- length(sizes)
  g <- factor(rep(seq_len(K), sizes))
  V <- variances(design, p, K)                    # K x p true variances
  truth <- seq_len(p) <= p * 0.05
  mu <- matrix(0, K, p)
  mu[2L, truth] <- 6 * sqrt(V[1L, truth] / sizes[1L] + V[2L, truth] / sizes[2L])
  expr <- t(mu[as.integer(g), ] + sqrt(V[as.integer(g), ]) * matrix(stats::rnorm(sum(sizes) * p), sum(sizes), p))
  M <- S2 <- matrix(0, K, p)
  for (k in seq_len(K)) {
    x <- expr[, g == k, drop = FALSE]
    M[k, ] <- rowMeans(x)
    S2[k, ] <- rowSums((x - M[k, ])^2) / (sizes[k] - 1)
  }
  d <- sizes - 1
  pv <- list(welch = welch_p(M, S2 / sizes, d))
  squeezed <- function(robust) {
    lapply(seq_len(K), function(k) squeezeVar(S2[k, ], d[k], robust = robust))
  }
  post <- function(sq) t(vapply(sq, function(s) s$var.post, numeric(p)))
  prior_df <- function(sq) t(vapply(sq, function(s) rep_len(s$df.prior, p), numeric(p)))
  sq <- squeezed(FALSE)
  pv$eb_welch <- welch_p(M, post(sq) / sizes, d + prior_df(sq))
  pv$eb_welch_df <- welch_p(M, post(sq) / sizes, d)
  sr <- squeezed(TRUE)
  pv$eb_robust <- welch_p(M, post(sr) / sizes, d + prior_df(sr))
  design_m <- model.matrix(~ 0 + g)
  contr <- makeContrasts(contrasts = c("g2 - g1", "g3 - g1"), levels = design_m)
  lim <- function(w = NULL) {
    eBayes(contrasts.fit(lmFit(expr, design_m, weights = w), contr))$F.p.value
  }
  pv$limma <- lim()
  pv$limma_aw <- lim(arrayWeights(expr, design_m, var.group = g))
  t(vapply(pv, function(x) {
    found <- stats::p.adjust(x, "BH") < q
    c(size = mean(x[!truth] < 0.05), fdp = sum(found & !truth) / max(1, sum(found)),
      power = mean(found[truth]))
  }, numeric(3)))
}

designs <- expand.grid(design = c("equal", "ratio", "ratio_varies", "lognormal", "mixture"),
                       n = c(4L, 3L), stringsAsFactors = FALSE)
t0 <- Sys.time()
rows <- list()
for (i in seq_len(nrow(designs))) {
  d <- designs$design[i]
  n <- designs$n[i]
  reps <- mclapply(seq_len(R), function(r) one_replicate(d, rep(n, 3L), 1000L * i + r),
                   mc.cores = cores, mc.set.seed = FALSE)
  arr <- simplify2array(reps)                    # method x measure x replicate
  mean_of <- apply(arr, c(1L, 2L), mean)
  se_of <- apply(arr, c(1L, 2L), stats::sd) / sqrt(R)
  for (m in rownames(mean_of)) {
    rows[[length(rows) + 1L]] <- data.frame(design = d, n = n, method = m,
      size = mean_of[m, "size"], size_se = se_of[m, "size"],
      fdr = mean_of[m, "fdp"], fdr_se = se_of[m, "fdp"],
      power = mean_of[m, "power"], power_se = se_of[m, "power"])
  }
}
res <- do.call(rbind, rows)
cat(sprintf("%d features, 3 groups, 5 %% true effects, %d replicates a design, %d cores, %.1f min\n",
            p, R, cores, as.numeric(difftime(Sys.time(), t0, units = "mins"))))
cat(sprintf("Load average: %s\n\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
cat("| design | n/group | method | null rej. at 0.05 (SE) | BH FDR at q = 0.1 (SE) | power (SE) | FDR holds |\n")
cat("|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(res))) {
  r <- res[i, ]
  cat(sprintf("| %s | %d | %s | %.4f (%.4f) | %.3f (%.3f) | %.3f (%.3f) | %s |\n", r$design, r$n,
              r$method, r$size, r$size_se, r$fdr, r$fdr_se, r$power, r$power_se,
              if (isTRUE(r$fdr <= q + 2 * r$fdr_se)) "yes" else "no"))
}
holds <- tapply(res$fdr <= q + 2 * res$fdr_se, res$method, all)
cat("\nFDR held (within 2 MC SEs) in every design:\n")
print(holds)
