# Inference of the one-way fit from per-group summaries: K x p matrices of
# locations m and of their variances v (one column per response), and the
# degrees of freedom of each group's variance, dof (a K-vector, n_k - 1).
#
# Every statistic is computed in a scaled form so that it does not depend on
# the units of the data: variances as ratios to the column's largest (or,
# for weights, its smallest) variance, and deviations of the locations in
# units of the largest standard error. Nothing is squared or inverted in the
# data's own units, so results hold at 1e-150 and at 1e150 as they do at 1.

# Column maxima and minima of a matrix.
col_max <- function(x) if (nrow(x) == 1L) x[1L, ] else do.call(pmax, lapply(seq_len(nrow(x)), function(i) x[i, ]))
col_min <- function(x) if (nrow(x) == 1L) x[1L, ] else do.call(pmin, lapply(seq_len(nrow(x)), function(i) x[i, ]))

# Satterthwaite's degrees of freedom of sum_j a_j, independent terms a_j (K x
# p, in any common scale) each with dof_j degrees of freedom.
satterthwaite <- function(a, dof) colSums(a)^2 / colSums(a^2 / dof)

# Effects about the unweighted mean of the group means: alpha_k = m_k - mean(m),
# linear in the means with coefficients c_kj = [j = k] - 1/K, so
# Var(alpha_k) = sum_j c_kj^2 v_j exactly and Satterthwaite's df apply. The
# centre (1/K) sum_j m_j has variance sum_j v_j / K^2.
equal_inference <- function(m, v, dof) {
  K <- nrow(m)
  vmax <- col_max(v)
  r <- sweep(v, 2L, vmax, "/")                     # v_j / max v, in (0, 1]
  centre <- colMeans(m)
  effects <- sweep(m, 2L, centre)
  sum_r <- colSums(r)
  # c_kj^2 v_j: (1 - 1/K)^2 v_k for j = k, v_j / K^2 otherwise
  own <- (1 - 1 / K)^2 * r
  other <- r / K^2
  other_sq <- other^2 / dof
  num <- own + rep(colSums(other), each = K) - other
  den <- own^2 / dof + rep(colSums(other_sq), each = K) - other_sq
  list(effects = effects, se = sqrt(num) * rep(sqrt(vmax), each = K), df = num^2 / den,
       grand_mean = centre, grand_se = sqrt(sum_r) / K * sqrt(vmax),
       grand_df = satterthwaite(r, dof))
}

# Effects about the precision-weighted mean theta = sum_j h_j m_j, h_j =
# w_j / W, w_j = 1 / v_j. Their covariance with the weights taken as known is
# (I - 1 h') diag(v) (I - h 1'); weights estimated from the same data add to
# every element the variance that they give theta, to first order in the
# deviations of the means and to second order in the weights' own error:
#   E = (2 / W) sum_j h_j (1 - h_j) / dof_j + sum_j h_j^2 (2 / dof_j) (m_j - theta)^2,
# the second term because d theta / d w_j = (m_j - theta) / W and
# Var(w_j) ~ 2 w_j^2 / dof_j.
precision_inference <- function(m, v, dof) {
  K <- nrow(m)
  vmin <- col_min(v)
  vmax <- col_max(v)
  q <- 1 / sweep(v, 2L, vmin, "/")                 # w_j / max w, in (0, 1]
  Q <- colSums(q)
  h <- sweep(q, 2L, Q, "/")
  # theta about the location of the most precise group, whose weight may be
  # all but one: no accuracy is lost to the others' tiny weights
  top <- max.col(t(q), ties.method = "first") + K * (seq_len(ncol(m)) - 1L)
  ref <- m[top]
  theta <- ref + colSums(h * sweep(m, 2L, ref))
  effects <- sweep(m, 2L, theta)
  # in units of the largest variance: 1/W = vmin / Q, deviations over sqrt(vmax)
  r <- sweep(v, 2L, vmax, "/")
  inv_W <- (vmin / vmax) / Q
  z <- sweep(effects, 2L, sqrt(vmax), "/")
  second <- 2 * inv_W * colSums(h * (1 - h) / dof)
  first <- colSums(h^2 * (2 / dof) * z^2)
  extra <- second + first
  var_k <- pmax(r - rep(inv_W, each = K), 0) + rep(extra, each = K)
  # Satterthwaite on the linear part, c_j = [j = k] - h_j: c_j^2 v_j is
  # (1 - h_k)^2 v_k for j = k and h_j^2 v_j = h_j / W otherwise
  own <- (1 - h)^2 * r
  other <- sweep(h, 2L, inv_W, "*")
  other_sq <- other^2 / dof
  num <- own + (rep(colSums(other), each = K) - other)
  den <- own^2 / dof + (rep(colSums(other_sq), each = K) - other_sq)
  list(effects = effects, se = sqrt(var_k) * rep(sqrt(vmax), each = K), df = num^2 / den,
       grand_mean = theta, grand_se = sqrt(inv_W + extra) * sqrt(vmax),
       grand_df = 1 / colSums(h^2 / dof), weights_var = extra * vmax)
}

# Welch's heteroscedastic F test of every column, from locations m with
# variances v, in the scaled form of precision_inference().
welch_columns <- function(m, v, n) {
  K <- nrow(m)
  vmin <- col_min(v)
  q <- 1 / sweep(v, 2L, vmin, "/")
  h <- sweep(q, 2L, colSums(q), "/")
  top <- max.col(t(q), ties.method = "first") + K * (seq_len(ncol(m)) - 1L)
  ref <- m[top]
  centre <- ref + colSums(h * sweep(m, 2L, ref))
  z2 <- (sweep(m, 2L, centre) / sqrt(v))^2          # w_j (m_j - centre)^2
  lambda <- colSums((1 - h)^2 / (n - 1))
  F <- colSums(z2) / (K - 1) / (1 + 2 * (K - 2) * lambda / (K^2 - 1))
  df2 <- (K^2 - 1) / (3 * lambda)
  list(F = F, df1 = rep(K - 1, ncol(m)), df2 = df2, p.value = stats::pf(F, K - 1, df2, lower.tail = FALSE))
}

# Covariance matrix of the effects of a single-response fit.
effects_vcov <- function(fit) {
  v <- fit$var_means
  K <- length(v)
  if (fit$center == "equal") {
    V <- diag(v, K) - outer(v, v, "+") / K + sum(v) / K^2
  } else {
    s <- min(v)
    inv_W <- s / sum(s / v)
    V <- diag(v, K) - inv_W + fit$weights_var
  }
  dimnames(V) <- list(names(v), names(v))
  V
}

# The bootstrap-t distribution of a precision-centred fit's estimates. The
# parametric bootstrap draws every group's location from N(m_j, v_j) and its
# variance as v_j chi^2_dof / dof, refits, and studentizes each estimate by
# its own delta-method standard error. The draws are taken once, in
# standard units, from `seed` (the user's random stream is left as it was),
# so that a fit gives the same intervals every time. Returns the B x (K + 1)
# matrix of studentized estimates, effects first and the centre last.
precision_bootstrap <- function(m, v, dof, B, seed) {
  K <- length(m)
  draws <- with_seed(seed, list(z = matrix(stats::rnorm(B * K), K, B),
                                u = matrix(stats::rchisq(B * K, rep(dof, B)), K, B) / dof))
  # the studentized statistics do not depend on location and scale: work
  # with the means less the centre in units of the largest standard error
  fit <- precision_inference(matrix(m), matrix(v), dof)
  s <- sqrt(max(v))
  m0 <- (m - fit$grand_mean) / s
  r0 <- v / s^2
  ms <- m0 + sqrt(r0) * draws$z
  rs <- r0 * draws$u
  boot <- precision_inference(ms, rs, dof)
  # in the bootstrap world the centre is 0 and the effects are m0
  t_eff <- (boot$effects - m0) / boot$se
  t_centre <- boot$grand_mean / boot$grand_se
  cbind(t(t_eff), t_centre)
}

# Evaluate `expr` with the random stream set from `seed`, leaving the user's
# stream as it was.
with_seed <- function(seed, expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had) old <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had) assign(".Random.seed", old, envir = env) else rm(".Random.seed", envir = env))
  set.seed(seed)
  expr
}
