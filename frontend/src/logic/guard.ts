// Where a navigation must go instead, given the sign-in and first-run state.

export interface GuardState {
  signedIn: boolean
  onboardingCompleted: boolean
}

export const LOGIN = '/login'
export const ONBOARDING = '/onboarding'
export const HOME = '/home'

/** The redirect for a navigation to `path`, or null to let it through. */
export function guardRedirect(path: string, needsSignIn: boolean, state: GuardState): string | null {
  // Signing in again would only replace the session the user already has.
  if (path === LOGIN) return state.signedIn ? HOME : null
  if (!needsSignIn) return null
  if (!state.signedIn) return LOGIN
  if (!state.onboardingCompleted && path !== ONBOARDING) return ONBOARDING
  return null
}
