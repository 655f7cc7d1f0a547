# Overhead of the R wrappers over a bare call through the resolved symbol,
# for an input of 10 observations. Run from the repository root after
# installing: Rscript bench/bench-overhead.R
library(vekra)
ns <- asNamespace("vekra")
C_sumweight <- ns$C_sumweight
C_UAnovamean <- ns$C_UAnovamean
C_ymean <- ns$C_ymean
C_HuberWeight <- ns$C_HuberWeight
C_Robustobj <- ns$C_Robustobj
set.seed(1)
y <- rnorm(10)
g <- rep(1:2, 5)
gf <- factor(c("a", "b")[g])
v <- c(1, 2)
K <- 2L
cases <- list(
  group_sums = list(
    wrapper = quote(group_sums(y, g)),
    bare = quote(.Call(C_sumweight, y, g, K))),
  group_sums_factor = list(
    wrapper = quote(group_sums(y, gf)),
    bare = quote(.Call(C_sumweight, y, g, K))),
  precision_group_effects = list(
    wrapper = quote(precision_group_effects(y, g, v)),
    bare = quote(.Call(C_UAnovamean, y, v, K, g))),
  group_means = list(
    wrapper = quote(group_means(y, g, sizes = c(5L, 5L))),
    bare = quote(.C(C_ymean, y, K, g, 10L, c(5L, 5L), double(K), NAOK = TRUE)[[6L]])),
  huber_weights_standardized = list(
    wrapper = quote(huber_weights_standardized(y)),
    bare = quote(.Call(C_HuberWeight, y))),
  robust_objective = list(
    wrapper = quote(robust_objective(y, 1, 1.5, "huber")),
    bare = quote(.Call(C_Robustobj, y, 1, 1.5, 1L)))
)
rows <- lapply(names(cases), function(nm) {
  b <- do.call(bench::mark, list(wrapper = cases[[nm]]$wrapper, bare = cases[[nm]]$bare,
                                  check = FALSE, min_iterations = 50000, time_unit = "us",
                                  env = globalenv()))
  med <- as.numeric(b$median)
  data.frame(fn = nm, wrapper_us = round(med[1], 2), bare_us = round(med[2], 2),
             ratio = round(med[1] / med[2], 1))
})
print(do.call(rbind, rows), row.names = FALSE)
