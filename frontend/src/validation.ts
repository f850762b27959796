// The checks the page makes before it asks the server; the server makes the same ones and its answer
// is shown the same way.

export const MIN_PASSWORD_CHARACTERS = 8;

export const PROBLEMS = {
  schoolNameEmpty: 'Okul adı boş olamaz.',
  passwordShort: `Parola en az ${MIN_PASSWORD_CHARACTERS} karakter olmalı.`,
  repeatDiffers: 'İki parola aynı değil.',
  required: 'Bu alan gerekli.',
} as const;

// Characters as the server counts them: "şifre123" is eight, whatever its bytes.
export function characterCount(text: string): number {
  return [...text].length;
}

export function schoolNameProblem(name: string): string | undefined {
  return name.trim() === '' ? PROBLEMS.schoolNameEmpty : undefined;
}

export function newPasswordProblem(password: string): string | undefined {
  return characterCount(password) < MIN_PASSWORD_CHARACTERS ? PROBLEMS.passwordShort : undefined;
}

export function repeatProblem(password: string, repeat: string): string | undefined {
  return password !== repeat ? PROBLEMS.repeatDiffers : undefined;
}
