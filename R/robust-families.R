# The robust families on the R side, and their constants, in one place.

# The tuning constants built into the native robust score and information
# (scoreR, HessianR) and into HuberWeight: Huber's k and the biweight's c.
builtin_tuning <- c(huber = 2.5, biweight = 6)

# lmrob's default tuning of the biweight MM-location: c_psi for the
# 95%-efficient M-step, c_chi and b for the 50%-breakdown S-scale.
mm_tuning <- c(c_psi = 4.685061, c_chi = 1.54764, b = 0.5)

# The label of a family at its built-in constant, as the fits print it.
builtin_label <- function(method) {
  switch(method, huber = sprintf("Huber psi, k = %s", format(builtin_tuning[["huber"]])),
         biweight = sprintf("biweight psi, c = %s", format(builtin_tuning[["biweight"]])))
}

# Consistency factors a^2 of the robust variance equations at the normal
# model, E[psi(Z / a) Z / a] = 1 for standard normal Z (at the built-in
# constants), by numerical integration.
variance_consistency <- c(huber = 0.986997227660, biweight = 0.812378709835)

# 2 rho(z) of the built-in families, with rho' = psi and rho(0) = 0.
twice_rho <- function(z, method) {
  a <- abs(z)
  k <- builtin_tuning[["huber"]]
  c <- builtin_tuning[["biweight"]]
  if (method == "huber") return(ifelse(a <= k, z * z, 2 * k * a - k * k))
  u2 <- (z / c)^2
  top <- c * c / 3
  ifelse(a <= c, top * (1 - (1 - u2)^3), top)
}

# psi(z) / z of the family: the weights of huber_weights() and
# biweight_weights() at the built-in constants.
psi_over_z <- function(z, method) {
  if (method == "huber") huber_weights(z, 1, builtin_tuning[["huber"]])
  else biweight_weights(z, 1, builtin_tuning[["biweight"]])
}

# psi'(z) of the family.
psi_prime <- function(z, method) {
  c <- builtin_tuning[["biweight"]]
  if (method == "huber") return(as.double(abs(z) <= builtin_tuning[["huber"]]))
  u2 <- (z / c)^2
  ifelse(abs(z) <= c, (1 - u2) * (1 - 5 * u2), 0)
}

# The constants that make each scale consistent at the normal distribution:
# beta_H(k) = E psi_k(Z)^2 and beta_B(c) = E rho(Z / c), in closed form.
huber_beta <- function(k) {
  k2 <- k * k
  pchisq(k2, 3) + (1 - pchisq(k2, 1)) * k2
}

biweight_beta <- function(c) {
  c2 <- c * c
  (3 / c2) * pchisq(c2, 3) - 9 * pchisq(c2, 5) / (c2 * c2) + 15 * pchisq(c2, 7) / (c2 * c2 * c2) +
    2 * pnorm(c, lower.tail = FALSE)
}

# The biweight's rho(u) = 3u^2 - 3u^4 + u^6 = 1 - (1 - u^2)^3 inside, 1 beyond.
biweight_rho <- function(u) {
  v <- pmin(u * u, 1)
  1 - (1 - v)^3
}
