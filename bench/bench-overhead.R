# Overhead of the R wrappers for an input of 10 observations: the wrapper,
# a bare call of the routine it calls through the symbol resolved at load
# (`bare`), and, where the wrapper calls a routine of the R interface, a bare
# call of the library's own entry point for the same numbers (`entry`). Run
# from the repository root after installing: Rscript bench/bench-overhead.R
library(vekra)
ns <- asNamespace("vekra")
for (s in grep("^C_", ls(ns), value = TRUE)) assign(s, ns[[s]])
set.seed(1)
y <- rnorm(10)
g <- rep(1:2, 5)
gf <- factor(c("a", "b")[g])
v <- c(1, 2)
K <- 2L
Y <- cbind(y, rev(y))
who <- c("f", "g")
cases <- list(
  group_sums = list(
    wrapper = quote(group_sums(y, g)),
    bare = quote(.Call(C_sumweight_call, y, g, NULL, who)),
    entry = quote(.Call(C_sumweight, y, g, K))),
  group_sums_factor = list(
    wrapper = quote(group_sums(y, gf)),
    bare = quote(.Call(C_sumweight_call, y, g, K, who)),
    entry = quote(.Call(C_sumweight, y, g, K))),
  precision_group_effects = list(
    wrapper = quote(precision_group_effects(y, g, v)),
    bare = quote(.Call(C_UAnovamean_call, y, v, K, g, who)),
    entry = quote(.Call(C_UAnovamean, y, v, K, g))),
  group_means = list(
    wrapper = quote(group_means(y, g)),
    bare = quote(.Call(C_ymean_call, y, g, NULL, NULL, who)),
    entry = quote(.C(C_ymean, y, K, g, 10L, c(5L, 5L), double(K), NAOK = TRUE)[[6L]])),
  block_means = list(
    wrapper = quote(block_means(Y, g)),
    bare = quote(.Call(C_bmean_call, Y, g, NULL, NULL, TRUE, who, 1L)),
    entry = quote(.C(C_bmean, Y, 10L, 2L, g, c(5L, 5L), K, double(4), double(20), NAOK = TRUE))),
  huber_weights_standardized = list(
    wrapper = quote(huber_weights_standardized(y)),
    bare = quote(.Call(C_HuberWeight, y))),
  robust_objective = list(
    wrapper = quote(robust_objective(y, 1, 1.5, "huber")),
    bare = quote(.Call(C_Robustobj, y, 1, 1.5, 1L)))
)
rows <- lapply(names(cases), function(nm) {
  calls <- cases[[nm]]
  b <- do.call(bench::mark, c(calls, list(check = FALSE, min_iterations = 50000, time_unit = "us",
                                          env = globalenv())))
  med <- as.numeric(b$median)
  data.frame(fn = nm, wrapper_us = round(med[1], 2), bare_us = round(med[2], 2),
             entry_us = if (length(med) > 2) round(med[3], 2) else NA,
             wrapper_over_bare = round(med[1] / med[2], 1))
})
print(do.call(rbind, rows), row.names = FALSE)
