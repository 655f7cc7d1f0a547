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
# the floor of any wrapper: a compiled R function of three arguments that
# does nothing
nothing <- compiler::cmpfun(function(x, g, ngroups = NULL) NULL)
cases <- list(
  closure_call = list(
    wrapper = quote(nothing(y, g)),
    bare = quote(NULL)),
  group_sums = list(
    wrapper = quote(group_sums(y, g)),
    bare = quote(.Call(C_sumweight_call, y, g, NULL, who)),
    entry = quote(.Call(C_sumweight, y, g, K))),
  group_sums_factor = list(
    wrapper = quote(group_sums(y, gf)),
    bare = quote(.Call(C_sumweight_call, y, g, K, who)),
    entry = quote(.Call(C_sumweight, y, g, K))),
  group_means_factor = list(
    wrapper = quote(group_means(y, gf)),
    bare = quote(.Call(C_ymean_call, y, g, K, NULL, who)),
    entry = quote(.C(C_ymean, y, K, g, 10L, c(5L, 5L), double(K), NAOK = TRUE)[[6L]])),
  precision_group_effects = list(
    wrapper = quote(precision_group_effects(y, g, v)),
    bare = quote(.Call(C_UAnovamean_call, y, v, K, g, who)),
    entry = quote(.Call(C_UAnovamean, y, v, K, g))),
  group_means = list(
    wrapper = quote(group_means(y, g)),
    bare = quote(.Call(C_ymean_call, y, g, NULL, NULL, who)),
    entry = quote(.C(C_ymean, y, K, g, 10L, c(5L, 5L), double(K), NAOK = TRUE)[[6L]])),
  precision_group_effects_factor = list(
    wrapper = quote(precision_group_effects(y, gf, v)),
    bare = quote(.Call(C_UAnovamean_call, y, v, K, g, who)),
    entry = quote(.Call(C_UAnovamean, y, v, K, g))),
  block_means = list(
    wrapper = quote(block_means(Y, g)),
    bare = quote(.Call(C_bmean_call, Y, g, K, NULL, TRUE, who, 1L)),
    entry = quote(.C(C_bmean, Y, 10L, 2L, g, c(5L, 5L), K, double(4), double(20), NAOK = TRUE))),
  block_means_factor = list(
    wrapper = quote(block_means(Y, gf)),
    bare = quote(.Call(C_bmean_call, Y, g, K, NULL, TRUE, who, 1L)),
    entry = quote(.C(C_bmean, Y, 10L, 2L, g, c(5L, 5L), K, double(4), double(20), NAOK = TRUE))),
  huber_weights_standardized = list(
    wrapper = quote(huber_weights_standardized(y)),
    bare = quote(.Call(C_HuberWeight, y))),
  robust_objective = list(
    wrapper = quote(robust_objective(y, 1, 1.5, "huber")),
    bare = quote(.Call(C_Robustobj, y, 1, 1.5, 1L))),
  robust_objective_biweight = list(
    wrapper = quote(robust_objective(y, 1, 4.5, "biweight")),
    bare = quote(.Call(C_Robustobj, y, 1, 4.5, 2L)))
)
# Interleaved: in every round each call runs `reps` times in a compiled loop,
# the calls of all cases in rotated order; the figures are medians over the
# rounds, less the cost of the empty loop.
rounds <- as.integer(Sys.getenv("VEKRA_BENCH_ROUNDS", "41"))
reps <- 2000L
timed <- function(expr) {
  f <- eval(bquote(function() for (i in seq_len(.(reps))) .(expr)))
  environment(f) <- globalenv()
  compiler::cmpfun(f)
}
loops <- c(list(empty = timed(NULL)),
           unlist(lapply(names(cases), function(nm) {
             stats::setNames(lapply(cases[[nm]], timed), paste(nm, names(cases[[nm]]), sep = "."))
           }), recursive = FALSE))
for (f in loops) f()  # warm up
times <- matrix(NA_real_, rounds, length(loops), dimnames = list(NULL, names(loops)))
for (r in seq_len(rounds)) {
  order <- (seq_along(loops) + r - 2L) %% length(loops) + 1L
  for (j in order) {
    t0 <- bench::hires_time()
    loops[[j]]()
    times[r, j] <- (bench::hires_time() - t0) / reps * 1e6
  }
}
us <- apply(times, 2, stats::median)
us <- us - us[["empty"]]
pick <- function(nm, what) if (paste(nm, what, sep = ".") %in% names(us)) us[[paste(nm, what, sep = ".")]] else NA
rows <- lapply(names(cases), function(nm) {
  w <- pick(nm, "wrapper"); b <- pick(nm, "bare")
  data.frame(fn = nm, wrapper_us = round(w, 2), bare_us = round(b, 2),
             entry_us = round(pick(nm, "entry"), 2), wrapper_minus_bare = round(w - b, 2),
             wrapper_over_bare = round(w / b, 1))
})
cat("load:", system("uptime", intern = TRUE), "\n")
options(width = 200)
print(do.call(rbind, rows), row.names = FALSE)
