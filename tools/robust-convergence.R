# How often do the robust variance fits claim convergence where the
# estimating equation does not hold, and how often do they find a root that
# exists? 300 contaminated data sets of 30 residuals with a log-linear
# variance trend; the score is recomputed here from the definition of psi,
# and a root is searched for independently with nleqslv from three starts.
# Usage: Rscript tools/robust-convergence.R [library holding vekra]
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressMessages(library(vekra))
psi <- list(huber = function(z) pmin(pmax(z, -2.5), 2.5),
            biweight = function(z) ifelse(abs(z) <= 6, z * (1 - (z / 6)^2)^2, 0))
score <- function(b, r, X, method) drop(crossprod(X, psi[[method]](r * exp(-drop(X %*% b) / 2)) * r * exp(-drop(X %*% b) / 2) - 1))

data_set <- function(seed, n = 30) {
  set.seed(seed)
  x <- seq(0, 1, length.out = n)
  r <- rnorm(n, sd = exp((0.5 + 2 * x) / 2))
  bad <- sample(n, rbinom(1, n, 0.15))
  r[bad] <- r[bad] * runif(length(bad), 5, 30)
  list(r = r, X = cbind("(Intercept)" = 1, x = x))
}

run <- function(method, sets = 300) {
  rows <- lapply(seq_len(sets), function(seed) {
    d <- data_set(seed)
    fit <- tryCatch(suppressWarnings(fit_variance_model(d$r, d$X, method)), error = function(e) NULL)
    if (is.null(fit)) return(c(claimed = NA, score = NA, root = NA))
    s <- max(abs(score(coef(fit), d$r, d$X, method)))
    starts <- list(coef(fit), c(0.5, 2), c(log(mean(d$r^2)), 0))
    found <- any(vapply(starts, function(b0) {
      sol <- tryCatch(nleqslv::nleqslv(b0, score, r = d$r, X = d$X, method = method,
                                       control = list(ftol = 1e-10, maxit = 500)),
                      error = function(e) NULL)
      !is.null(sol) && all(is.finite(sol$fvec)) && max(abs(sol$fvec)) < 1e-8
    }, NA))
    c(claimed = fit$converged, score = s, root = found)
  })
  m <- do.call(rbind, rows)
  claimed <- m[, "claimed"] == 1
  data.frame(method = method, sets = sets,
             claimed = sum(claimed),
             claimed_but_score_above_1e6 = sum(claimed & m[, "score"] > 1e-6),
             max_score_when_claimed = max(c(0, m[claimed, "score"])),
             root_found_independently = sum(m[, "root"] == 1 | (claimed & m[, "score"] < 1e-6)),
             converged_where_root_exists = sum(claimed & m[, "score"] < 1e-6))
}
print(rbind(run("huber"), run("biweight")), row.names = FALSE)
