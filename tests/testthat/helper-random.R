# K groups of the given sizes, p features with between-group variance tau2
# and within-group standard deviations sd.
sim_matrix <- function(p, sizes, sd, tau2, seed) {
  set.seed(seed)
  K <- length(sizes)
  g <- factor(rep(sprintf("g%d", seq_len(K)), sizes))
  Y <- matrix(stats::rnorm(K * p, sd = sqrt(tau2)), K, p)[as.integer(g), , drop = FALSE] +
    matrix(stats::rnorm(length(g) * p), length(g), p) * sd[as.integer(g)]
  list(Y = Y, g = g)
}
