# Coverage of the 95% t intervals of fit_group_effects() (REML variances),
# for every group's effect and for the precision-weighted grand mean, in
# small designs with equal and unequal variances, balanced and not.
# Usage: R CMD INSTALL . && Rscript bench/coverage-oneway.R [replicates]
library(vekra)
reps <- if (length(a <- commandArgs(TRUE))) as.integer(a[1]) else 4000L
designs <- list(
  "4 x 3, sd 1..4" = list(n = c(3, 3, 3, 3), sd = 1:4),
  "4 x 5, sd 1..4" = list(n = c(5, 5, 5, 5), sd = 1:4),
  "4 x 3, equal sd" = list(n = rep(3, 4), sd = rep(1, 4)),
  "4 x 5, equal sd" = list(n = rep(5, 4), sd = rep(1, 4)),
  "5,3,5,3, sd 1..4" = list(n = c(5, 3, 5, 3), sd = 1:4),
  "3,5 x 3, sd 1,1,2,2,4,4" = list(n = c(3, 5, 3, 5, 3, 5), sd = c(1, 1, 2, 2, 4, 4)),
  "3,5 x 3, equal sd" = list(n = c(3, 5, 3, 5, 3, 5), sd = rep(1, 6)),
  "6 x 3, sd 1,1,2,2,3,3" = list(n = rep(3, 6), sd = c(1, 1, 2, 2, 3, 3))
)
set.seed(1953)
cat(sprintf("%d replicates per design; Monte Carlo SE about %.3f\n\n", reps, sqrt(0.95 * 0.05 / reps)))
cat("| design | effects, group by group | grand mean |\n|---|---|---|\n")
for (nm in names(designs)) {
  d <- designs[[nm]]
  g <- factor(rep(seq_along(d$n), d$n))
  hits <- replicate(reps, {
    ci <- confint(fit_group_effects(rnorm(length(g), 0, d$sd[g]), g),
                  parm = c(levels(g), "(grand mean)"))
    ci[, 1] <= 0 & ci[, 2] >= 0
  })
  cover <- rowMeans(hits)
  K <- length(d$n)
  cat(sprintf("| %s | %s | %.3f |\n", nm, paste(sprintf("%.3f", cover[1:K]), collapse = " "), cover[K + 1]))
}
