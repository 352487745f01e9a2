import { describe, expect, it } from 'vitest'
import { guardRedirect } from '../../src/logic/guard'

describe('route guard', () => {
  it.each([
    { path: '/home', needs: true, signedIn: false, done: false, want: '/login' },
    { path: '/onboarding', needs: true, signedIn: false, done: false, want: '/login' },
    { path: '/home', needs: true, signedIn: true, done: false, want: '/onboarding' },
    { path: '/settings', needs: true, signedIn: true, done: false, want: '/onboarding' },
    { path: '/onboarding', needs: true, signedIn: true, done: false, want: null },
    { path: '/home', needs: true, signedIn: true, done: true, want: null },
    { path: '/onboarding', needs: true, signedIn: true, done: true, want: null },
    { path: '/login', needs: false, signedIn: false, done: false, want: null },
    { path: '/login', needs: false, signedIn: true, done: true, want: '/home' },
    { path: '/login', needs: false, signedIn: true, done: false, want: '/home' },
    { path: '/floating-bar', needs: false, signedIn: false, done: false, want: null },
  ])('$path (signed in: $signedIn, guide done: $done) goes to $want', ({ path, needs, signedIn, done, want }) => {
    expect(guardRedirect(path, needs, { signedIn, onboardingCompleted: done })).toBe(want)
  })
})
