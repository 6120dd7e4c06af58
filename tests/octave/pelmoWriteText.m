function pelmoWriteText(file, text)
  % pelmoWriteText(file, text): writes text to file as it is, replacing what the file held.
  f = fopen(file, 'w');
  assert(f >= 0, ['cannot write ' file]);
  fwrite(f, text);
  fclose(f);
end
